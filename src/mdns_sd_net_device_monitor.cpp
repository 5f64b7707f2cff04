#include "mdns_sd_net_device_monitor.h"

#include "ifx.h"
#include "mdns_sd_log.h"
#include "mdns_sd_manager.h"

#include <utility>

namespace {

/* One change of the network comes as a burst of events: a link coming up brings its route and
 * addresses within milliseconds, a DHCP-style replacement may add the new address 100 ms before
 * it removes the old one. Every reload makes the responder withdraw and announce again, so the
 * events of a burst lead to one reload once none has come for this long (docs/network.md). */
constexpr guint QUIET_WINDOW_MS = 200;
constexpr gint64 MAX_BURST_MS = 2000;

/* What the next quiet moment has to do. */
enum Due : unsigned {
    DUE_NOTHING = 0,
    DUE_MAC_CHECK = 1 << 0, /* same interface: reload only if its MAC is not the one announced */
    DUE_RELOAD = 1 << 1,
};
unsigned due = DUE_NOTHING;
GSource *quiet_source = nullptr;
/* When the pending reload is made even if the events go on. */
gint64 burst_deadline = 0;
/* The host's context, where the events arrive and the reload runs. */
GMainContext *context = nullptr;

gchar *active_device_name = nullptr;
guint32 switching_subscription = 0;
guint32 ipv4_added_subscription = 0;
guint32 ipv4_removed_subscription = 0;
guint32 ipv6_added_subscription = 0;
guint32 ipv6_removed_subscription = 0;
/* The library is shared with the rest of the process: only a reference taken here is given back. */
gboolean ifx_held = FALSE;

void on_ipv4_address_event(IfxIpv4Address *address, gpointer user_data);
void on_ipv6_address_event(IfxIpv6Address *address, gpointer user_data);

/* Host and link-local addresses are not announced; every other scope may change what is. */
bool scope_matters(gint scope, bool *unexpected)
{
    *unexpected = false;
    switch (scope) {
    case IFX_ADDRESS_SCOPE_HOST:
    case IFX_ADDRESS_SCOPE_LINK_LOCAL:
        return false;
    case IFX_ADDRESS_SCOPE_SITE_LOCAL:
    case IFX_ADDRESS_SCOPE_GLOBAL:
    case IFX_ADDRESS_SCOPE_UNIQUE_LOCAL:
        return true;
    default:
        *unexpected = true;
        return true;
    }
}

void unsubscribe_addresses()
{
    if (active_device_name == nullptr)
        return;
    if (ipv4_added_subscription != 0)
        ifx_device_ipv4_event_address_unsubscribe(ipv4_added_subscription);
    ipv4_added_subscription = 0;
    if (ipv4_removed_subscription != 0)
        ifx_device_ipv4_event_address_unsubscribe(ipv4_removed_subscription);
    ipv4_removed_subscription = 0;
    if (ipv6_added_subscription != 0)
        ifx_device_ipv6_event_address_unsubscribe(ipv6_added_subscription);
    ipv6_added_subscription = 0;
    if (ipv6_removed_subscription != 0)
        ifx_device_ipv6_event_address_unsubscribe(ipv6_removed_subscription);
    ipv6_removed_subscription = 0;
    g_clear_pointer(&active_device_name, g_free);
}

void subscribe_addresses(IfxDevice *device)
{
    if (ifx_device_ipv4_event_address_subscribe(device, IFX_ADDRESS_EVENT_ADDED, on_ipv4_address_event, nullptr,
                                                &ipv4_added_subscription) != 0) {
        mdns_sd_log_error("Failed to subscribe to IPv4 address additions");
        ipv4_added_subscription = 0;
    }
    if (ifx_device_ipv4_event_address_subscribe(device, IFX_ADDRESS_EVENT_REMOVED, on_ipv4_address_event, nullptr,
                                                &ipv4_removed_subscription) != 0) {
        mdns_sd_log_error("Failed to subscribe to IPv4 address removals");
        ipv4_removed_subscription = 0;
    }
    if (ifx_device_ipv6_event_address_subscribe(device, IFX_ADDRESS_EVENT_ADDED, on_ipv6_address_event, nullptr,
                                                &ipv6_added_subscription) != 0) {
        mdns_sd_log_error("Failed to subscribe to IPv6 address additions");
        ipv6_added_subscription = 0;
    }
    if (ifx_device_ipv6_event_address_subscribe(device, IFX_ADDRESS_EVENT_REMOVED, on_ipv6_address_event, nullptr,
                                                &ipv6_removed_subscription) != 0) {
        mdns_sd_log_error("Failed to subscribe to IPv6 address removals");
        ipv6_removed_subscription = 0;
    }
}

/* TRUE when the active interface is now another one (or none where there was one). */
gboolean update_active_device()
{
    IfxDevice **devices = nullptr;
    if (ifx_device_switching_get_active_devices(&devices) != 0 || devices == nullptr) {
        mdns_sd_log_error("Failed get active devices");
        return FALSE;
    }

    const gchar *name = nullptr;
    if (devices[0] != nullptr && ifx_device_get_name(devices[0], &name) != 0) {
        mdns_sd_log_error("Failed get name of active device");
        name = nullptr;
    }

    if (g_strcmp0(name, active_device_name) == 0) {
        ifx_device_array_free(devices);
        return FALSE;
    }

    unsubscribe_addresses();
    if (name != nullptr) {
        active_device_name = g_strdup(name);
        subscribe_addresses(devices[0]);
    }
    ifx_device_array_free(devices);
    return TRUE;
}

gboolean on_quiet(gpointer)
{
    g_clear_pointer(&quiet_source, g_source_unref);
    const unsigned what = std::exchange(due, DUE_NOTHING);
    if ((what & DUE_RELOAD) || ((what & DUE_MAC_CHECK) && mdns_sd_manager_mac_outdated()))
        mdns_sd_manager_reload();
    return G_SOURCE_REMOVE;
}

void destroy_quiet_source()
{
    if (quiet_source != nullptr)
        g_source_destroy(quiet_source);
    g_clear_pointer(&quiet_source, g_source_unref);
}

void drop_quiet_source()
{
    destroy_quiet_source();
    due = DUE_NOTHING;
}

/* Every event of a burst starts the quiet window again, but events that never stop (a link
 * elsewhere that keeps changing) hold a reload back for at most MAX_BURST_MS. That bound is kept
 * by the events themselves: under a storm they come in every main loop iteration, before the due
 * timeout is dispatched, so the one that finds the deadline passed does the reload. */
void reload_when_quiet(Due what)
{
    const gint64 now = g_get_monotonic_time();
    if (quiet_source == nullptr)
        burst_deadline = now + MAX_BURST_MS * G_TIME_SPAN_MILLISECOND;
    due |= what;
    destroy_quiet_source();
    if (now >= burst_deadline) {
        on_quiet(nullptr);
        return;
    }
    const gint64 left_ms = MAX(burst_deadline - now, 0) / G_TIME_SPAN_MILLISECOND;
    quiet_source = g_timeout_source_new(static_cast<guint>(MIN(left_ms, static_cast<gint64>(QUIET_WINDOW_MS))));
    g_source_set_callback(quiet_source, on_quiet, nullptr, nullptr);
    g_source_attach(quiet_source, context);
}

void on_active_device_switched(guint event, gpointer user_data)
{
    (void)event;
    (void)user_data;
    reload_when_quiet(update_active_device() ? DUE_RELOAD : DUE_MAC_CHECK);
}

/* An address of the active interface came or went: reload when it may be announced. */
void address_changed(const char *family, gint scope, const gchar *address, guint prefix_length)
{
    bool unexpected = false;
    if (!scope_matters(scope, &unexpected))
        return;
    if (unexpected)
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sUnexpected scope (%d) for %s address '%s/%u'", "", scope, family,
              address, prefix_length);
    /* Even when the file comes out the same: the responder announces the new addresses on reload. */
    reload_when_quiet(DUE_RELOAD);
}

void on_ipv4_address_event(IfxIpv4Address *address, gpointer)
{
    address_changed("IPv4", address->scope, address->address, address->prefix_length);
    ifx_device_ipv4_address_free(address);
}

void on_ipv6_address_event(IfxIpv6Address *address, gpointer)
{
    address_changed("IPv6", address->scope, address->address, address->prefix_length);
    ifx_device_ipv6_address_free(address);
}

void unsubscribe_all()
{
    if (switching_subscription != 0)
        ifx_device_switching_event_unsubscribe(switching_subscription);
    switching_subscription = 0;
    unsubscribe_addresses();
    drop_quiet_source();
    g_clear_pointer(&context, g_main_context_unref);
}

} // namespace

gboolean mdns_sd_net_device_monitor_setup(void)
{
    /* A second set-up keeps the reference but not the subscriptions of the first. */
    unsubscribe_all();

    if (!ifx_held) {
        if (ifx_init() != 0) {
            mdns_sd_log_error("Failed to initialize libifx");
            return FALSE;
        }
        ifx_held = TRUE;
    }
    context = g_main_context_ref_thread_default();
    gboolean subscribed = TRUE;
    if (ifx_device_switching_subscribe_to_event(0, on_active_device_switched, nullptr, &switching_subscription) != 0) {
        mdns_sd_log_error("Failed to subscribe to active devices");
        switching_subscription = 0;
        subscribed = FALSE;
    }
    if (update_active_device())
        mdns_sd_manager_reload();
    return subscribed;
}

void mdns_sd_net_device_monitor_teardown(void)
{
    unsubscribe_all();
    if (ifx_held)
        ifx_deinit();
    ifx_held = FALSE;
}
