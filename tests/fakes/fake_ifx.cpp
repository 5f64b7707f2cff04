#include "fake_ifx.h"

#include <algorithm>
#include <map>
#include <optional>

// One block per device, owned by the array it sits in; ifx_device_array_free() releases it
// together with its name.
struct IfxDevice {
    // Lent out by ifx_device_get_name() without a copy, so that pointer is good only until the
    // array is freed.
    gchar *name;
};

namespace mdns_sd::test::fake_ifx {

namespace {

// A live subscription, stored under its id. The interface name is a copy, so the entry stays
// usable after the device array it was made from is freed. For SWITCHING the name is empty and the
// event is only a filler that fire_switching() does not look at.
struct Subscription {
    enum Kind { SWITCHING, IPV4, IPV6 } kind;
    std::string ifname;
    IfxAddressEvent event;
    // The callback with its type erased. The kind decides which function type it is cast back to,
    // so the two must always be set together.
    gpointer handler;
    gpointer user_data;
};

struct State {
    int init_status = IFX_STATUS_OK;
    std::optional<std::string> active;
    int active_status = IFX_STATUS_OK;
    bool null_array = false;
    int name_status = IFX_STATUS_OK;
    std::optional<std::string> mac;
    int mac_status = IFX_STATUS_NOT_FOUND;
    int switching_status = IFX_STATUS_OK;
    int address_status[2][2] = {};
    std::vector<std::string> calls;
    std::map<guint32, Subscription> subs;
    guint32 next_id = 1;
    int balance = 0;
    int refs = 0;
    int records = 0;
    int arrays = 0;
    GSource *storm_source = nullptr;
    guint storm_event = 0;
    guint64 storm_events = 0;
};

State &state()
{
    static State s;
    return s;
}

void record(std::string call)
{
    /* Millions of storm events would fill the memory with their calls. */
    if (state().storm_source == nullptr)
        state().calls.push_back(std::move(call));
}

gboolean on_storm(gpointer)
{
    fire_switching(state().storm_event);
    state().storm_events++;
    return G_SOURCE_CONTINUE;
}

bool initialised()
{
    return state().refs > 0;
}

// Shared tail of the three subscribe calls. Initialisation is checked first, then the arguments,
// then the scripted status, so a bad argument wins over a scripted failure. A failing call uses up
// no id and leaves the caller's id untouched: success, failure, success yields ids 1 and 2.
int subscribe(Subscription::Kind kind, IfxDevice *device, IfxAddressEvent event, gpointer handler,
              gpointer user_data, guint32 *id, int status)
{
    if (!initialised())
        return IFX_STATUS_NOT_INITIALIZED;
    if (handler == nullptr || id == nullptr || (kind != Subscription::SWITCHING && device == nullptr))
        return IFX_STATUS_INVALID_ARGUMENT;
    if (status != IFX_STATUS_OK)
        return status;
    *id = state().next_id++;
    state().subs[*id] = Subscription{kind, device ? device->name : "", event, handler, user_data};
    return IFX_STATUS_OK;
}

// The kind must match as well as the id: passing the id of an IPv4 subscription to the IPv6 call
// reports not found and leaves the subscription live.
int unsubscribe(Subscription::Kind kind, guint32 id)
{
    if (!initialised())
        return IFX_STATUS_NOT_INITIALIZED;
    auto it = state().subs.find(id);
    if (it == state().subs.end() || it->second.kind != kind)
        return IFX_STATUS_NOT_FOUND;
    state().subs.erase(it);
    return IFX_STATUS_OK;
}

} // namespace

void reset()
{
    stop_storm();
    state() = State{};
}

void start_storm(guint event)
{
    stop_storm();
    state().storm_event = event;
    state().storm_events = 0;
    /* The library's own watch runs at the default priority, alongside the plug-in's timeouts. */
    GSource *source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, on_storm, nullptr, nullptr);
    g_source_attach(source, g_main_context_get_thread_default());
    state().storm_source = source;
}

void stop_storm()
{
    if (state().storm_source != nullptr) {
        g_source_destroy(state().storm_source);
        g_source_unref(state().storm_source);
    }
    state().storm_source = nullptr;
}

guint64 storm_events()
{
    return state().storm_events;
}

void set_init_status(int status)
{
    state().init_status = status;
}

void set_active_device(const char *name)
{
    state().active = name ? std::optional<std::string>(name) : std::nullopt;
}

void set_active_devices_status(int status)
{
    state().active_status = status;
}

void set_active_devices_null_array(bool null_array)
{
    state().null_array = null_array;
}

void set_name_status(int status)
{
    state().name_status = status;
}

void set_mac_address(const char *mac, int status)
{
    state().mac = mac ? std::optional<std::string>(mac) : std::nullopt;
    state().mac_status = status;
}

void set_switching_subscribe_status(int status)
{
    state().switching_status = status;
}

// The comparisons turn into 0 or 1 and pick the slot that the matching subscribe function reads.
void set_address_subscribe_status(Family family, IfxAddressEvent event, int status)
{
    state().address_status[family == Family::IPV6][event == IFX_ADDRESS_EVENT_REMOVED] = status;
}

const std::vector<std::string> &calls()
{
    return state().calls;
}

void clear_calls()
{
    state().calls.clear();
}

// Ids are collected before the first call because handlers may change the map while it is being
// walked. A subscription made by a handler during this round gets no call until the next one.
int fire_switching(guint event)
{
    std::vector<guint32> ids;
    for (const auto &[id, sub] : state().subs)
        if (sub.kind == Subscription::SWITCHING)
            ids.push_back(id);
    int called = 0;
    for (guint32 id : ids) {
        /* A handler may drop later subscriptions; those get no call. */
        auto it = state().subs.find(id);
        if (it == state().subs.end())
            continue;
        // Copied because a handler may unsubscribe itself, which destroys the map entry while the
        // call is still running.
        Subscription sub = it->second;
        reinterpret_cast<IfxDeviceSwitchingEventCb>(sub.handler)(event, sub.user_data);
        called++;
    }
    return called;
}

// Picks subscriptions by family, interface and event, then works from a list of ids as
// fire_switching() does. The handler takes ownership of its record and must release it with the
// free function of its family.
int fire_address(Family family, const char *ifname, IfxAddressEvent event, const char *address,
                 guint prefix_length, gint scope)
{
    const auto kind = family == Family::IPV4 ? Subscription::IPV4 : Subscription::IPV6;
    std::vector<guint32> ids;
    for (const auto &[id, sub] : state().subs)
        if (sub.kind == kind && sub.ifname == ifname && sub.event == event)
            ids.push_back(id);
    int called = 0;
    for (guint32 id : ids) {
        auto it = state().subs.find(id);
        if (it == state().subs.end())
            continue;
        Subscription sub = it->second;
        // Counted before the handler runs, so one that frees its record at once brings the count
        // back to where it was.
        state().records++;
        if (family == Family::IPV4) {
            // Zeroed allocation leaves the broadcast and label pointers NULL, which g_free()
            // accepts when the record is released.
            auto *rec = g_new0(IfxIpv4Address, 1);
            rec->address = g_strdup(address);
            rec->prefix_length = prefix_length;
            rec->scope = scope;
            reinterpret_cast<IfxIpv4AddressEventCb>(sub.handler)(rec, sub.user_data);
        } else {
            auto *rec = g_new0(IfxIpv6Address, 1);
            rec->address = g_strdup(address);
            rec->prefix_length = prefix_length;
            rec->scope = scope;
            reinterpret_cast<IfxIpv6AddressEventCb>(sub.handler)(rec, sub.user_data);
        }
        called++;
    }
    return called;
}

std::vector<std::string> subscriptions()
{
    std::vector<std::string> out;
    for (const auto &[id, sub] : state().subs) {
        if (sub.kind == Subscription::SWITCHING)
            out.push_back("switching");
        else
            out.push_back(std::string(sub.kind == Subscription::IPV4 ? "ipv4 " : "ipv6 ") + sub.ifname + " " +
                          std::to_string(sub.event));
    }
    return out;
}

int init_balance()
{
    return state().balance;
}

int records_outstanding()
{
    return state().records;
}

int arrays_outstanding()
{
    return state().arrays;
}

} // namespace mdns_sd::test::fake_ifx

using namespace mdns_sd::test::fake_ifx;

extern "C" {

// The attempt is logged even when the scripted status makes it fail, but only a success changes
// the two counters.
int ifx_init(void)
{
    record("ifx_init");
    if (state().init_status != IFX_STATUS_OK)
        return state().init_status;
    state().balance++;
    state().refs++;
    return IFX_STATUS_OK;
}

void ifx_deinit(void)
{
    record("ifx_deinit");
    state().balance--;
    /* An unmatched call holds no reference to drop; the last one drops every subscription. */
    if (state().refs > 0 && --state().refs == 0)
        state().subs.clear();
}

// An uninitialised library is reported first, then a missing out-pointer, then the scripted
// status, and only then the NULL array. On the failing paths the out-pointer is not written.
int ifx_device_switching_get_active_devices(IfxDevice ***devices)
{
    record("ifx_device_switching_get_active_devices");
    if (!initialised())
        return IFX_STATUS_NOT_INITIALIZED;
    if (devices == nullptr)
        return IFX_STATUS_INVALID_ARGUMENT;
    if (state().active_status != IFX_STATUS_OK)
        return state().active_status;
    if (state().null_array) {
        *devices = nullptr;
        return IFX_STATUS_OK;
    }
    // Two zeroed slots hold one device and the NULL that ends the list. With no active interface
    // the first slot is already that NULL, yet the array is still counted and has to be freed.
    IfxDevice **array = g_new0(IfxDevice *, 2);
    if (state().active) {
        array[0] = g_new0(IfxDevice, 1);
        array[0]->name = g_strdup(state().active->c_str());
    }
    state().arrays++;
    *devices = array;
    return IFX_STATUS_OK;
}

// Works without a held reference, so an array may be released after ifx_deinit(). A NULL argument
// is logged but leaves the counter alone.
void ifx_device_array_free(IfxDevice **devices)
{
    record("ifx_device_array_free");
    if (devices == nullptr)
        return;
    for (IfxDevice **d = devices; *d; d++) {
        g_free((*d)->name);
        g_free(*d);
    }
    g_free(devices);
    state().arrays--;
}

int ifx_device_get_name(IfxDevice *device, const gchar **name)
{
    record(std::string("ifx_device_get_name ") + (device ? device->name : "(null)"));
    if (!initialised())
        return IFX_STATUS_NOT_INITIALIZED;
    if (device == nullptr || name == nullptr)
        return IFX_STATUS_INVALID_ARGUMENT;
    if (state().name_status != IFX_STATUS_OK)
        return state().name_status;
    *name = device->name;
    return IFX_STATUS_OK;
}

// The caller gets its own copy to release with g_free(); these strings are not part of any
// counter.
int ifx_device_get_mac_address(IfxDevice *device, gchar **mac)
{
    record(std::string("ifx_device_get_mac_address ") + (device ? device->name : "(null)"));
    if (!initialised())
        return IFX_STATUS_NOT_INITIALIZED;
    if (device == nullptr || mac == nullptr)
        return IFX_STATUS_INVALID_ARGUMENT;
    if (!state().mac)
        return state().mac_status;
    *mac = g_strdup(state().mac->c_str());
    return IFX_STATUS_OK;
}

// Non-zero flags are refused before anything else, even ahead of the initialisation check.
int ifx_device_switching_subscribe_to_event(guint flags, IfxDeviceSwitchingEventCb handler, gpointer user_data,
                                            guint32 *id)
{
    record("ifx_device_switching_subscribe_to_event " + std::to_string(flags));
    if (flags != 0)
        return IFX_STATUS_INVALID_ARGUMENT;
    return subscribe(Subscription::SWITCHING, nullptr, IFX_ADDRESS_EVENT_ADDED, reinterpret_cast<gpointer>(handler),
                     user_data, id, state().switching_status);
}

int ifx_device_switching_event_unsubscribe(guint32 id)
{
    record("ifx_device_switching_event_unsubscribe " + std::to_string(id));
    return unsubscribe(Subscription::SWITCHING, id);
}

int ifx_device_ipv4_event_address_subscribe(IfxDevice *device, IfxAddressEvent event, IfxIpv4AddressEventCb handler,
                                            gpointer user_data, guint32 *id)
{
    record(std::string("ifx_device_ipv4_event_address_subscribe ") + (device ? device->name : "(null)") + " " +
           std::to_string(event));
    if (event != IFX_ADDRESS_EVENT_ADDED && event != IFX_ADDRESS_EVENT_REMOVED)
        return IFX_STATUS_INVALID_ARGUMENT;
    // The first index is fixed to the IPv4 row, and the second is computed just as in
    // set_address_subscribe_status().
    return subscribe(Subscription::IPV4, device, event, reinterpret_cast<gpointer>(handler), user_data, id,
                     state().address_status[0][event == IFX_ADDRESS_EVENT_REMOVED]);
}

int ifx_device_ipv4_event_address_unsubscribe(guint32 id)
{
    record("ifx_device_ipv4_event_address_unsubscribe " + std::to_string(id));
    return unsubscribe(Subscription::IPV4, id);
}

int ifx_device_ipv6_event_address_subscribe(IfxDevice *device, IfxAddressEvent event, IfxIpv6AddressEventCb handler,
                                            gpointer user_data, guint32 *id)
{
    record(std::string("ifx_device_ipv6_event_address_subscribe ") + (device ? device->name : "(null)") + " " +
           std::to_string(event));
    if (event != IFX_ADDRESS_EVENT_ADDED && event != IFX_ADDRESS_EVENT_REMOVED)
        return IFX_STATUS_INVALID_ARGUMENT;
    return subscribe(Subscription::IPV6, device, event, reinterpret_cast<gpointer>(handler), user_data, id,
                     state().address_status[1][event == IFX_ADDRESS_EVENT_REMOVED]);
}

int ifx_device_ipv6_event_address_unsubscribe(guint32 id)
{
    record("ifx_device_ipv6_event_address_unsubscribe " + std::to_string(id));
    return unsubscribe(Subscription::IPV6, id);
}

// Frees the record's strings before the record that points to them, then lowers the count shared
// by both families.
void ifx_device_ipv4_address_free(IfxIpv4Address *address)
{
    record("ifx_device_ipv4_address_free");
    if (address == nullptr)
        return;
    g_free(address->address);
    g_free(address->broadcast);
    g_free(address->label);
    g_free(address);
    state().records--;
}

void ifx_device_ipv6_address_free(IfxIpv6Address *address)
{
    record("ifx_device_ipv6_address_free");
    if (address == nullptr)
        return;
    g_free(address->address);
    g_free(address);
    state().records--;
}

} // extern "C"
