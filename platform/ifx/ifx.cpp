/* Stand-in for the device's network device library, over the kernel's rtnetlink (libnl-route).
 *
 * Queries ask the kernel on a request socket and keep the answer about the active interface (its
 * index, name and hardware address) until any notification arrives: the kernel queues a
 * notification before the change that caused it returns, so a query that finds both event
 * sockets empty knows nothing has changed since, whether or not the main loop has run. Events
 * come from two sockets watched by the main context that was thread-default at the first
 * ifx_init():
 * - a libnl cache manager keeps the addresses, so that a refreshed address (new flags or
 *   lifetimes, which the kernel also announces as a new address) is told apart from a new one;
 * - a plain socket reports every link and route notification. Routes are not cached because
 *   the kernel drops IPv4 routes silently when their link goes down or away: a cache would keep
 *   them and miss the same route coming back. It drops them silently too when the link's last
 *   IPv4 address goes (a pulled cable whose lease is flushed): after an IPv4 address removal
 *   the default route is looked up again, and a move of it is reported as a route change then,
 *   not only with the next link or route notification.
 * Handlers run after libnl has finished reading, never from inside it, so they may call back
 * into the library, unsubscribe, or drop the last reference. */
#include "ifx.h"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/cache.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <poll.h>

#include <cstring>
#include <utility>

#define IFX_EXPORT __attribute__((visibility("default")))

struct IfxDevice {
    int ifindex;
    gchar *name;
};

G_DEFINE_AUTOPTR_CLEANUP_FUNC(rtnl_link, rtnl_link_put)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(nl_cache, nl_cache_free)

namespace {

constexpr const char *PIN_VARIABLE = "IFX_ACTIVE_INTERFACE";
/* Room for a burst (a link going away takes its addresses and routes with it). */
constexpr int EVENT_RECEIVE_BUFFER = 256 * 1024;

enum class Kind { SWITCHING, IPV4, IPV6 };

/* Handlers of every kind are kept as one function pointer type and cast back by kind. */
using AnyHandler = void (*)();

struct Subscription {
    guint32 id;
    Kind kind;
    int ifindex;            /* address subscriptions */
    IfxAddressEvent event;  /* address subscriptions */
    AnyHandler handler;
    gpointer user_data;
};

/* One address notification waiting for dispatch; plain data so that a GArray can hold it. */
struct AddressNotice {
    Kind kind;
    IfxAddressEvent event;
    int ifindex;
    guint32 first_later_id; /* subscriptions made after the notice arrived do not get it */
    char address[INET6_ADDRSTRLEN];
    guint prefix_length;
    bool has_broadcast;
    char broadcast[INET_ADDRSTRLEN];
    bool has_label;
    char label[IFNAMSIZ];
    gint scope;
    guint flags;
};

/* The last answer about the active interface; ifindex 0 when there was none. */
struct ActiveFacts {
    bool known;
    gchar *pin; /* the pinned name it was found for, NULL when none */
    int ifindex;
    gchar *name;
    int mac_status;
    gchar *mac;
};

struct State {
    guint refcount;
    guint generation; /* changes whenever everything is released, so dispatch can tell */
    GMainContext *context;
    GSource *address_watch;
    GSource *change_watch;
    nl_sock *query_sock;
    nl_sock *address_sock;  /* the cache manager's */
    nl_sock *change_sock;   /* link and route notifications */
    nl_cache_mngr *manager;
    nl_cache *addresses;
    GArray *subscriptions; /* Subscription */
    GArray *pending;       /* AddressNotice, NULL when none */
    guint switching_changes;
    bool ipv4_address_removed; /* in what the last read brought */
    int default_ifindex;       /* the best default route's interface at the last look; 0 when none */
    ActiveFacts active;
};

State state;
/* Never reset, so an id from before a full deinit never names a later subscription. */
guint32 last_id;

struct PrefixScope {
    int family;
    guint8 bytes[16];
    guint prefix_length;
    IfxAddressScope scope;
};

/* Address ranges first; the kernel's scope decides for everything else. */
constexpr PrefixScope PREFIX_SCOPES[] = {
    {AF_INET, {127}, 8, IFX_ADDRESS_SCOPE_HOST},
    {AF_INET, {169, 254}, 16, IFX_ADDRESS_SCOPE_LINK_LOCAL},
    {AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, IFX_ADDRESS_SCOPE_HOST},
    {AF_INET6, {0xfe, 0x80}, 10, IFX_ADDRESS_SCOPE_LINK_LOCAL},
    {AF_INET6, {0xfe, 0xc0}, 10, IFX_ADDRESS_SCOPE_SITE_LOCAL},
    {AF_INET6, {0xfc}, 7, IFX_ADDRESS_SCOPE_UNIQUE_LOCAL},
};

struct KernelScope {
    int kernel;
    IfxAddressScope scope;
};

constexpr KernelScope KERNEL_SCOPES[] = {
    {RT_SCOPE_HOST, IFX_ADDRESS_SCOPE_HOST},
    {RT_SCOPE_LINK, IFX_ADDRESS_SCOPE_LINK_LOCAL},
    {RT_SCOPE_SITE, IFX_ADDRESS_SCOPE_SITE_LOCAL},
    {RT_SCOPE_UNIVERSE, IFX_ADDRESS_SCOPE_GLOBAL},
};

bool prefix_matches(const guint8 *address, const guint8 *prefix, guint length)
{
    guint whole = length / 8;
    if (memcmp(address, prefix, whole) != 0)
        return false;
    guint rest = length % 8;
    if (rest == 0)
        return true;
    guint8 mask = static_cast<guint8>(0xff << (8 - rest));
    return (address[whole] & mask) == (prefix[whole] & mask);
}

gint address_scope(int family, const guint8 *address, int kernel_scope)
{
    for (const auto &p : PREFIX_SCOPES)
        if (p.family == family && prefix_matches(address, p.bytes, p.prefix_length))
            return p.scope;
    for (const auto &k : KERNEL_SCOPES)
        if (k.kernel == kernel_scope)
            return k.scope;
    return IFX_ADDRESS_SCOPE_UNKNOWN;
}

/* The binary address of @addr as text, or FALSE when it is not one of @family. */
bool address_text(nl_addr *addr, int family, char *buffer, socklen_t size)
{
    if (!addr || nl_addr_get_family(addr) != family)
        return false;
    unsigned int expected = family == AF_INET ? 4 : 16;
    if (nl_addr_get_len(addr) != expected)
        return false;
    return inet_ntop(family, nl_addr_get_binary_addr(addr), buffer, size) != nullptr;
}

void forget_active()
{
    g_clear_pointer(&state.active.pin, g_free);
    g_clear_pointer(&state.active.name, g_free);
    g_clear_pointer(&state.active.mac, g_free);
    state.active = ActiveFacts{};
}

/* Anything waiting on either event socket may have changed routes, links or addresses (an
 * address going away can take an IPv4 default route with it without a route notification). */
void forget_active_if_anything_changed()
{
    if (!state.active.known)
        return;
    pollfd fds[] = {{nl_cache_mngr_get_fd(state.manager), POLLIN, 0}, {nl_socket_get_fd(state.change_sock), POLLIN, 0}};
    if (poll(fds, G_N_ELEMENTS(fds), 0) != 0)
        forget_active();
}

Subscription *find_subscription(guint32 id)
{
    if (!state.subscriptions || id == 0)
        return nullptr;
    for (guint i = 0; i < state.subscriptions->len; i++) {
        auto *s = &g_array_index(state.subscriptions, Subscription, i);
        if (s->id == id)
            return s;
    }
    return nullptr;
}

bool has_address_subscriber(Kind kind, IfxAddressEvent event, int ifindex)
{
    for (guint i = 0; i < state.subscriptions->len; i++) {
        const auto &s = g_array_index(state.subscriptions, Subscription, i);
        if (s.kind == kind && s.event == event && s.ifindex == ifindex)
            return true;
    }
    return false;
}

void on_route_parsed(nl_object *object, void *)
{
    auto *route = reinterpret_cast<rtnl_route *>(object);
    int family = rtnl_route_get_family(route);
    if (family != AF_INET && family != AF_INET6)
        return;
    if (rtnl_route_get_table(route) != RT_TABLE_MAIN)
        return;
    nl_addr *dst = rtnl_route_get_dst(route);
    if (dst && nl_addr_get_prefixlen(dst) != 0)
        return;
    state.switching_changes |= IFX_DEVICE_SWITCHING_EVENT_ROUTE;
}

int on_change_notification(nl_msg *msg, void *)
{
    switch (nlmsg_hdr(msg)->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
        state.switching_changes |= IFX_DEVICE_SWITCHING_EVENT_LINK;
        break;
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
        nl_msg_parse(msg, on_route_parsed, nullptr);
        break;
    default:
        break;
    }
    return NL_OK;
}

void on_address_changed(nl_cache *, nl_object *object, int action, void *)
{
    /* A change of flags or lifetimes of a known address is no new address. */
    if (action != NL_ACT_NEW && action != NL_ACT_DEL)
        return;
    auto *addr = reinterpret_cast<rtnl_addr *>(object);
    int family = rtnl_addr_get_family(addr);
    if (family != AF_INET && family != AF_INET6)
        return;
    if (family == AF_INET && action == NL_ACT_DEL)
        state.ipv4_address_removed = true;

    AddressNotice notice{};
    notice.kind = family == AF_INET ? Kind::IPV4 : Kind::IPV6;
    notice.event = action == NL_ACT_NEW ? IFX_ADDRESS_EVENT_ADDED : IFX_ADDRESS_EVENT_REMOVED;
    notice.ifindex = rtnl_addr_get_ifindex(addr);
    if (!has_address_subscriber(notice.kind, notice.event, notice.ifindex))
        return;

    nl_addr *local = rtnl_addr_get_local(addr);
    if (!address_text(local, family, notice.address, sizeof notice.address))
        return;
    notice.first_later_id = last_id + 1;
    notice.prefix_length = static_cast<guint>(rtnl_addr_get_prefixlen(addr));
    notice.scope = address_scope(family, static_cast<const guint8 *>(nl_addr_get_binary_addr(local)),
                                 rtnl_addr_get_scope(addr));
    notice.flags = rtnl_addr_get_flags(addr);
    if (family == AF_INET) {
        notice.has_broadcast = address_text(rtnl_addr_get_broadcast(addr), AF_INET, notice.broadcast,
                                            sizeof notice.broadcast);
        const char *label = rtnl_addr_get_label(addr);
        if (label && *label) {
            notice.has_label = true;
            g_strlcpy(notice.label, label, sizeof notice.label);
        }
    }

    if (!state.pending)
        state.pending = g_array_new(FALSE, FALSE, sizeof(AddressNotice));
    g_array_append_val(state.pending, notice);
}

/* The ids of the subscriptions a notification goes to, taken before any handler runs. */
GArray *matching_ids(Kind kind, const AddressNotice *notice)
{
    GArray *ids = g_array_new(FALSE, FALSE, sizeof(guint32));
    for (guint i = 0; i < state.subscriptions->len; i++) {
        const auto &s = g_array_index(state.subscriptions, Subscription, i);
        if (s.kind != kind)
            continue;
        if (notice && (s.event != notice->event || s.ifindex != notice->ifindex || s.id >= notice->first_later_id))
            continue;
        g_array_append_val(ids, s.id);
    }
    return ids;
}

IfxIpv4Address *new_ipv4_record(const AddressNotice &n)
{
    auto *r = g_new0(IfxIpv4Address, 1);
    r->address = g_strdup(n.address);
    r->prefix_length = n.prefix_length;
    r->broadcast = n.has_broadcast ? g_strdup(n.broadcast) : nullptr;
    r->label = n.has_label ? g_strdup(n.label) : nullptr;
    r->scope = n.scope;
    return r;
}

IfxIpv6Address *new_ipv6_record(const AddressNotice &n)
{
    auto *r = g_new0(IfxIpv6Address, 1);
    r->address = g_strdup(n.address);
    r->prefix_length = n.prefix_length;
    r->flags = n.flags;
    r->scope = n.scope;
    return r;
}

/* Calls the handlers of what the last read brought. Each call looks its subscription up again,
 * because any handler may unsubscribe others or release the library. */
void dispatch(guint generation)
{
    auto alive = [generation] { return state.refcount > 0 && state.generation == generation; };

    guint changes = std::exchange(state.switching_changes, 0u);
    if (changes) {
        g_autoptr(GArray) ids = matching_ids(Kind::SWITCHING, nullptr);
        for (guint i = 0; i < ids->len && alive(); i++) {
            const Subscription *s = find_subscription(g_array_index(ids, guint32, i));
            if (!s)
                continue;
            auto handler = reinterpret_cast<IfxDeviceSwitchingEventCb>(s->handler);
            handler(changes, s->user_data);
        }
    }

    g_autoptr(GArray) notices = std::exchange(state.pending, nullptr);
    for (guint n = 0; notices && n < notices->len && alive(); n++) {
        const AddressNotice &notice = g_array_index(notices, AddressNotice, n);
        g_autoptr(GArray) ids = matching_ids(notice.kind, &notice);
        for (guint i = 0; i < ids->len && alive(); i++) {
            const Subscription *s = find_subscription(g_array_index(ids, guint32, i));
            if (!s)
                continue;
            gpointer user_data = s->user_data;
            if (notice.kind == Kind::IPV4)
                reinterpret_cast<IfxIpv4AddressEventCb>(s->handler)(new_ipv4_record(notice), user_data);
            else
                reinterpret_cast<IfxIpv6AddressEventCb>(s->handler)(new_ipv6_record(notice), user_data);
        }
    }
}

int default_route_interface(int *ifindex);

/* Keeps the default route's interface up to date after every change that may move it, and
 * reports the moves that came without a route notification. */
void follow_default_route()
{
    const bool removed = std::exchange(state.ipv4_address_removed, false);
    if (!removed && !state.switching_changes)
        return;
    int ifindex = 0;
    if (default_route_interface(&ifindex) != IFX_STATUS_OK) {
        if (removed) /* it may have gone with the address */
            state.switching_changes |= IFX_DEVICE_SWITCHING_EVENT_ROUTE;
        return;
    }
    if (removed && ifindex != state.default_ifindex)
        state.switching_changes |= IFX_DEVICE_SWITCHING_EVENT_ROUTE;
    state.default_ifindex = ifindex;
}

/* Either socket being readable drains both, so that one burst gives one round of handlers. */
gboolean on_netlink_readable(gint, GIOCondition, gpointer)
{
    forget_active();
    int err = nl_cache_mngr_data_ready(state.manager);
    if (err < 0 && err != -NLE_AGAIN) {
        /* Notifications were lost (receive buffer overrun): compare with a fresh dump so that
         * the differences still reach the handlers. */
        nl_cache_resync(state.query_sock, state.addresses, on_address_changed, nullptr);
    }
    while ((err = nl_recvmsgs_default(state.change_sock)) >= 0) {
    }
    if (err != -NLE_AGAIN) /* lost notifications: anything may have changed */
        state.switching_changes |= IFX_DEVICE_SWITCHING_EVENT_LINK | IFX_DEVICE_SWITCHING_EVENT_ROUTE;
    follow_default_route();
    dispatch(state.generation);
    return G_SOURCE_CONTINUE;
}

void drop_watch(GSource *watch)
{
    if (!watch)
        return;
    g_source_destroy(watch);
    g_source_unref(watch);
}

GSource *add_watch(int fd)
{
    GSource *watch = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(watch, G_SOURCE_FUNC(on_netlink_readable), nullptr, nullptr);
    g_source_attach(watch, state.context);
    return watch;
}

void release_all()
{
    drop_watch(state.address_watch);
    drop_watch(state.change_watch);
    if (state.manager)
        nl_cache_mngr_free(state.manager); /* frees its cache too */
    if (state.address_sock)
        nl_socket_free(state.address_sock);
    if (state.change_sock)
        nl_socket_free(state.change_sock);
    if (state.query_sock)
        nl_socket_free(state.query_sock);
    if (state.context)
        g_main_context_unref(state.context);
    if (state.subscriptions)
        g_array_unref(state.subscriptions);
    if (state.pending)
        g_array_unref(state.pending);
    forget_active();
    guint generation = state.generation + 1;
    state = State{};
    state.generation = generation;
}

bool open_sockets()
{
    state.query_sock = nl_socket_alloc();
    if (!state.query_sock || nl_connect(state.query_sock, NETLINK_ROUTE) < 0)
        return false;

    /* Subscribed before the address cache is filled, so that nothing falls in between. */
    state.address_sock = nl_socket_alloc();
    if (!state.address_sock)
        return false;
    if (nl_cache_mngr_alloc(state.address_sock, NETLINK_ROUTE, 0, &state.manager) < 0)
        return false;
    if (nl_socket_set_buffer_size(state.address_sock, EVENT_RECEIVE_BUFFER, 0) < 0)
        return false;
    if (nl_cache_mngr_add(state.manager, "route/addr", on_address_changed, nullptr, &state.addresses) < 0)
        return false;

    state.change_sock = nl_socket_alloc();
    if (!state.change_sock)
        return false;
    nl_socket_disable_seq_check(state.change_sock);
    nl_socket_modify_cb(state.change_sock, NL_CB_VALID, NL_CB_CUSTOM, on_change_notification, nullptr);
    if (nl_connect(state.change_sock, NETLINK_ROUTE) < 0 ||
        nl_socket_add_memberships(state.change_sock, RTNLGRP_LINK, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, 0) < 0 ||
        nl_socket_set_nonblocking(state.change_sock) < 0 ||
        nl_socket_set_buffer_size(state.change_sock, EVENT_RECEIVE_BUFFER, 0) < 0)
        return false;

    state.context = g_main_context_ref_thread_default();
    state.address_watch = add_watch(nl_cache_mngr_get_fd(state.manager));
    state.change_watch = add_watch(nl_socket_get_fd(state.change_sock));
    /* After the subscriptions, so that a later move is either in this answer or notified. A
     * failed look leaves none known: the first removal then reports a move that may not be one. */
    default_route_interface(&state.default_ifindex);
    return true;
}

struct Candidate {
    bool found;
    int ifindex;
    guint32 metric;
};

/* The interface of the lowest-metric default route, IPv4 before IPv6; 0 when there is none. */
int default_route_interface(int *ifindex)
{
    g_autoptr(nl_cache) routes = nullptr;
    if (rtnl_route_alloc_cache(state.query_sock, AF_UNSPEC, 0, &routes) < 0)
        return IFX_STATUS_SYSTEM;

    Candidate ipv4{}, ipv6{};
    for (nl_object *o = nl_cache_get_first(routes); o; o = nl_cache_get_next(o)) {
        auto *route = reinterpret_cast<rtnl_route *>(o);
        int family = rtnl_route_get_family(route);
        Candidate *best = family == AF_INET ? &ipv4 : family == AF_INET6 ? &ipv6 : nullptr;
        if (!best || rtnl_route_get_table(route) != RT_TABLE_MAIN || rtnl_route_get_type(route) != RTN_UNICAST)
            continue;
        nl_addr *dst = rtnl_route_get_dst(route);
        if (dst && nl_addr_get_prefixlen(dst) != 0)
            continue;
        rtnl_nexthop *hop = rtnl_route_get_nnexthops(route) > 0 ? rtnl_route_nexthop_n(route, 0) : nullptr;
        int index = hop ? rtnl_route_nh_get_ifindex(hop) : 0;
        if (index <= 0)
            continue;
        guint32 metric = rtnl_route_get_priority(route);
        if (!best->found || metric < best->metric)
            *best = Candidate{true, index, metric};
    }
    *ifindex = ipv4.found ? ipv4.ifindex : ipv6.found ? ipv6.ifindex : 0;
    return IFX_STATUS_OK;
}

int kernel_link(int ifindex, const char *name, rtnl_link **link)
{
    int err = rtnl_link_get_kernel(state.query_sock, ifindex, name, link);
    if (err == 0)
        return IFX_STATUS_OK;
    return err == -NLE_OBJ_NOTFOUND || err == -NLE_NODEV ? IFX_STATUS_NOT_FOUND : IFX_STATUS_SYSTEM;
}

/* The hardware address of @link as lower-case text, or IFX_STATUS_NOT_FOUND when it has none. */
int mac_text(rtnl_link *link, gchar **mac)
{
    nl_addr *addr = rtnl_link_get_addr(link);
    unsigned int length = addr ? nl_addr_get_len(addr) : 0;
    if (length == 0)
        return IFX_STATUS_NOT_FOUND;
    const auto *bytes = static_cast<const guint8 *>(nl_addr_get_binary_addr(addr));
    GString *text = g_string_sized_new(length * 3);
    for (unsigned int i = 0; i < length; i++)
        g_string_append_printf(text, i ? ":%02x" : "%02x", bytes[i]);
    *mac = g_string_free(text, FALSE);
    return IFX_STATUS_OK;
}

/* Asks the kernel for the active interface and keeps what it says in state.active. */
int find_active(const char *pin)
{
    g_autoptr(rtnl_link) link = nullptr;
    if (pin)
        kernel_link(0, pin, &link); /* a pinned name that is gone falls back to the routes */

    if (!link) {
        int ifindex = 0;
        int status = default_route_interface(&ifindex);
        if (status != IFX_STATUS_OK)
            return status;
        if (ifindex != 0) {
            status = kernel_link(ifindex, nullptr, &link);
            if (status != IFX_STATUS_OK)
                return status;
        }
    }

    forget_active();
    state.active.known = true;
    state.active.pin = g_strdup(pin);
    if (link) {
        state.active.ifindex = rtnl_link_get_ifindex(link);
        state.active.name = g_strdup(rtnl_link_get_name(link));
        state.active.mac_status = mac_text(link, &state.active.mac);
    }
    return IFX_STATUS_OK;
}

int active_interface(IfxDevice **device)
{
    const char *pin = g_getenv(PIN_VARIABLE);
    if (pin && (!*pin || strlen(pin) >= IFNAMSIZ))
        pin = nullptr;

    forget_active_if_anything_changed();
    if (!state.active.known || g_strcmp0(pin, state.active.pin) != 0) {
        int status = find_active(pin);
        if (status != IFX_STATUS_OK)
            return status;
    }
    if (state.active.ifindex == 0) {
        *device = nullptr;
        return IFX_STATUS_OK;
    }
    auto *d = g_new0(IfxDevice, 1);
    d->ifindex = state.active.ifindex;
    d->name = g_strdup(state.active.name);
    *device = d;
    return IFX_STATUS_OK;
}

int subscribe(Kind kind, IfxDevice *device, IfxAddressEvent event, AnyHandler handler, gpointer user_data,
              guint32 *id)
{
    if (!handler || !id || (kind != Kind::SWITCHING && !device))
        return IFX_STATUS_INVALID_ARGUMENT;
    if (event != IFX_ADDRESS_EVENT_ADDED && event != IFX_ADDRESS_EVENT_REMOVED)
        return IFX_STATUS_INVALID_ARGUMENT;
    if (state.refcount == 0)
        return IFX_STATUS_NOT_INITIALIZED;
    if (++last_id == 0)
        last_id = 1;
    Subscription s{last_id, kind, device ? device->ifindex : 0, event, handler, user_data};
    g_array_append_val(state.subscriptions, s);
    *id = s.id;
    return IFX_STATUS_OK;
}

int unsubscribe(Kind kind, guint32 id)
{
    if (state.refcount == 0)
        return IFX_STATUS_NOT_INITIALIZED;
    for (guint i = 0; i < state.subscriptions->len; i++) {
        if (g_array_index(state.subscriptions, Subscription, i).id == id &&
            g_array_index(state.subscriptions, Subscription, i).kind == kind) {
            g_array_remove_index(state.subscriptions, i);
            return IFX_STATUS_OK;
        }
    }
    return IFX_STATUS_NOT_FOUND;
}

} // namespace

extern "C" {

IFX_EXPORT int ifx_init(void)
{
    if (state.refcount > 0) {
        state.refcount++;
        return IFX_STATUS_OK;
    }
    state.subscriptions = g_array_new(FALSE, FALSE, sizeof(Subscription));
    if (!open_sockets()) {
        release_all();
        return IFX_STATUS_SYSTEM;
    }
    state.refcount = 1;
    return IFX_STATUS_OK;
}

IFX_EXPORT void ifx_deinit(void)
{
    if (state.refcount == 0)
        return;
    if (--state.refcount == 0)
        release_all();
}

IFX_EXPORT int ifx_device_switching_get_active_devices(IfxDevice ***devices)
{
    if (!devices)
        return IFX_STATUS_INVALID_ARGUMENT;
    if (state.refcount == 0)
        return IFX_STATUS_NOT_INITIALIZED;
    IfxDevice *active = nullptr;
    int status = active_interface(&active);
    if (status != IFX_STATUS_OK)
        return status;
    auto **array = g_new0(IfxDevice *, 2);
    array[0] = active;
    *devices = array;
    return IFX_STATUS_OK;
}

IFX_EXPORT void ifx_device_array_free(IfxDevice **devices)
{
    if (!devices)
        return;
    for (IfxDevice **d = devices; *d; d++) {
        g_free((*d)->name);
        g_free(*d);
    }
    g_free(devices);
}

IFX_EXPORT int ifx_device_get_name(IfxDevice *device, const gchar **name)
{
    if (!device || !name)
        return IFX_STATUS_INVALID_ARGUMENT;
    *name = device->name;
    return IFX_STATUS_OK;
}

IFX_EXPORT int ifx_device_get_mac_address(IfxDevice *device, gchar **mac)
{
    if (!device || !mac)
        return IFX_STATUS_INVALID_ARGUMENT;
    if (state.refcount == 0)
        return IFX_STATUS_NOT_INITIALIZED;
    forget_active_if_anything_changed();
    if (state.active.known && state.active.ifindex != 0 && state.active.ifindex == device->ifindex) {
        if (state.active.mac_status == IFX_STATUS_OK)
            *mac = g_strdup(state.active.mac);
        return state.active.mac_status;
    }
    g_autoptr(rtnl_link) link = nullptr;
    int status = kernel_link(device->ifindex, nullptr, &link);
    if (status != IFX_STATUS_OK)
        return status;
    return mac_text(link, mac);
}

IFX_EXPORT int ifx_device_switching_subscribe_to_event(guint flags, IfxDeviceSwitchingEventCb handler,
                                                       gpointer user_data, guint32 *id)
{
    if (flags != 0)
        return IFX_STATUS_INVALID_ARGUMENT;
    return subscribe(Kind::SWITCHING, nullptr, IFX_ADDRESS_EVENT_ADDED, reinterpret_cast<AnyHandler>(handler),
                     user_data, id);
}

IFX_EXPORT int ifx_device_switching_event_unsubscribe(guint32 id)
{
    return unsubscribe(Kind::SWITCHING, id);
}

IFX_EXPORT int ifx_device_ipv4_event_address_subscribe(IfxDevice *device, IfxAddressEvent event,
                                                       IfxIpv4AddressEventCb handler, gpointer user_data,
                                                       guint32 *id)
{
    return subscribe(Kind::IPV4, device, event, reinterpret_cast<AnyHandler>(handler), user_data, id);
}

IFX_EXPORT int ifx_device_ipv4_event_address_unsubscribe(guint32 id)
{
    return unsubscribe(Kind::IPV4, id);
}

IFX_EXPORT int ifx_device_ipv6_event_address_subscribe(IfxDevice *device, IfxAddressEvent event,
                                                       IfxIpv6AddressEventCb handler, gpointer user_data,
                                                       guint32 *id)
{
    return subscribe(Kind::IPV6, device, event, reinterpret_cast<AnyHandler>(handler), user_data, id);
}

IFX_EXPORT int ifx_device_ipv6_event_address_unsubscribe(guint32 id)
{
    return unsubscribe(Kind::IPV6, id);
}

IFX_EXPORT void ifx_device_ipv4_address_free(IfxIpv4Address *address)
{
    if (!address)
        return;
    g_free(address->address);
    g_free(address->broadcast);
    g_free(address->label);
    g_free(address);
}

IFX_EXPORT void ifx_device_ipv6_address_free(IfxIpv6Address *address)
{
    if (!address)
        return;
    g_free(address->address);
    g_free(address);
}

} // extern "C"
