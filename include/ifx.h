/* Device network library: active interface, names, MAC addresses and address events.
 * Every function returning int returns 0 on success and a non-zero status on failure.
 * Events are dispatched on the thread-default GLib main context of the thread that called
 * ifx_init() first; the library is not thread-safe, so call it from that thread only. Nothing is
 * printed. */
#ifndef IFX_H
#define IFX_H

#include <glib.h>

G_BEGIN_DECLS

typedef struct IfxDevice IfxDevice;

/* Statuses of the functions returning int. */
typedef enum {
    IFX_STATUS_OK = 0,
    IFX_STATUS_INVALID_ARGUMENT = -1,
    IFX_STATUS_NOT_INITIALIZED = -2, /* no ifx_init() reference is held */
    IFX_STATUS_SYSTEM = -3,          /* the kernel could not be asked */
    IFX_STATUS_NOT_FOUND = -4,       /* no such interface, hardware address or subscription */
} IfxStatus;

/* Bits of the event argument of a switching handler: what changed since the last call. */
typedef enum {
    IFX_DEVICE_SWITCHING_EVENT_LINK = 1 << 0,  /* a link appeared, changed or went away */
    IFX_DEVICE_SWITCHING_EVENT_ROUTE = 1 << 1, /* a default route appeared, changed or went away */
} IfxDeviceSwitchingEvent;

/* Scope of an address, as the library reports it in the address records: from the address
 * range first (127.0.0.0/8 and ::1 host, 169.254.0.0/16 and fe80::/10 link-local, fec0::/10
 * site-local, fc00::/7 unique-local), else from the kernel's scope (host, link, site, global);
 * any other kernel scope is UNKNOWN. */
typedef enum {
    IFX_ADDRESS_SCOPE_UNKNOWN = 0,
    IFX_ADDRESS_SCOPE_HOST = 1,         /* loopback, host-only */
    IFX_ADDRESS_SCOPE_LINK_LOCAL = 2,   /* fe80::/10, 169.254.0.0/16 */
    IFX_ADDRESS_SCOPE_SITE_LOCAL = 3,   /* deprecated fec0::/10, kernel "site" scope */
    IFX_ADDRESS_SCOPE_GLOBAL = 4,
    IFX_ADDRESS_SCOPE_UNIQUE_LOCAL = 5, /* fc00::/7 */
} IfxAddressScope;

typedef enum {
    IFX_ADDRESS_EVENT_ADDED = 0,
    IFX_ADDRESS_EVENT_REMOVED = 1,
} IfxAddressEvent;

typedef struct {
    gchar *address;       /* dotted quad */
    guint prefix_length;
    gchar *broadcast;     /* may be NULL */
    gchar *label;         /* may be NULL */
    gint scope;           /* IfxAddressScope */
} IfxIpv4Address;

typedef struct {
    gchar *address;       /* RFC 5952 text */
    guint prefix_length;
    guint flags;          /* kernel IFA_F_* flags */
    gint scope;           /* IfxAddressScope */
} IfxIpv6Address;

typedef void (*IfxDeviceSwitchingEventCb)(guint event, gpointer user_data);
/* The handler owns @address and releases it with the matching ifx_device_ipv*_address_free(). */
typedef void (*IfxIpv4AddressEventCb)(IfxIpv4Address *address, gpointer user_data);
typedef void (*IfxIpv6AddressEventCb)(IfxIpv6Address *address, gpointer user_data);

/* Reference-counted: every successful ifx_init() is balanced by one ifx_deinit(). */
int ifx_init(void);
void ifx_deinit(void);

/* Sets *@devices to a NULL-terminated array whose first element is the active interface (NULL
 * when none is active). Released with ifx_device_array_free(). The active interface is the one
 * of the IPv4 default route with the lowest metric, else that of the IPv6 default route; the
 * environment variable IFX_ACTIVE_INTERFACE=<name> pins it while that interface exists.
 * Default routes are those to 0.0.0.0/0 or ::/0 of type unicast in the main table; the array
 * holds the active interface only. */
int ifx_device_switching_get_active_devices(IfxDevice ***devices);
void ifx_device_array_free(IfxDevice **devices);

/* *@name is owned by the library and valid until the array holding @device is released. */
int ifx_device_get_name(IfxDevice *device, const gchar **name);
/* *@mac is lower-case colon-separated pairs, newly allocated, released with g_free(); read from
 * the kernel at each call. IFX_STATUS_NOT_FOUND when the link is gone or has no hardware
 * address. */
int ifx_device_get_mac_address(IfxDevice *device, gchar **mac);

/* @flags is reserved and must be 0. The handler runs when links or default routes change, at
 * most once per batch of kernel notifications, with the IfxDeviceSwitchingEvent bits of what
 * changed. */
int ifx_device_switching_subscribe_to_event(guint flags, IfxDeviceSwitchingEventCb handler,
                                            gpointer user_data, guint32 *id);
int ifx_device_switching_event_unsubscribe(guint32 id);

/* Subscriptions follow the interface of @device (by index); they outlive the device array.
 * The handler runs for each address of that family and interface that appears (ADDED) or goes
 * away (REMOVED); changes of an existing address's flags or lifetimes are not reported. A
 * subscription removed, even from inside a handler, gets no further call. The last ifx_deinit()
 * drops every subscription. */
int ifx_device_ipv4_event_address_subscribe(IfxDevice *device, IfxAddressEvent event,
                                            IfxIpv4AddressEventCb handler, gpointer user_data,
                                            guint32 *id);
int ifx_device_ipv4_event_address_unsubscribe(guint32 id);
int ifx_device_ipv6_event_address_subscribe(IfxDevice *device, IfxAddressEvent event,
                                            IfxIpv6AddressEventCb handler, gpointer user_data,
                                            guint32 *id);
int ifx_device_ipv6_event_address_unsubscribe(guint32 id);

void ifx_device_ipv4_address_free(IfxIpv4Address *address);
void ifx_device_ipv6_address_free(IfxIpv6Address *address);

G_END_DECLS

#endif
