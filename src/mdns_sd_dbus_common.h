/* Bus layer under both D-Bus interfaces: a private connection, one owned name, one object. */
#ifndef MDNS_SD_DBUS_COMMON_H
#define MDNS_SD_DBUS_COMMON_H

#include <gio/gio.h>

#include "mdns_sd_export.h"

G_BEGIN_DECLS

typedef enum {
    MDNS_SD_DBUS_STATE_DISCONNECTED = 0,
    MDNS_SD_DBUS_STATE_CONNECTED = 1,
    MDNS_SD_DBUS_STATE_NAME_ACQUIRED = 2,
    MDNS_SD_DBUS_STATE_NAME_LOST = 3,
} MdnsSdDbusState;

typedef struct MdnsSdDbusCtx MdnsSdDbusCtx;

typedef void (*MdnsSdDbusStateCb)(MdnsSdDbusCtx *bus_ctx, MdnsSdDbusState state, gpointer user_data);

struct MdnsSdDbusCtx {
    GDBusConnection *connection;
    gchar *name;
    guint32 owner_id;
    MdnsSdDbusStateCb state_cb;
    gpointer user_data;
    MdnsSdDbusState state;
};

typedef GVariant *(*MdnsSdDbusMethodCallCb)(const gchar *sender,
                                            const gchar *method_name,
                                            GVariant *parameters,
                                            GError **error);
typedef GVariant *(*MdnsSdDbusGetPropertyCb)(const gchar *property_name, GError **error);
typedef gboolean (*MdnsSdDbusSetPropertyCb)(const gchar *property_name, GVariant *value, GError **error);

typedef struct {
    GList *registration_ids;
    GDBusNodeInfo *node_info;
    gchar *object_path;
    MdnsSdDbusMethodCallCb method_call_cb;
    MdnsSdDbusGetPropertyCb get_property_cb;
    MdnsSdDbusSetPropertyCb set_property_cb;
} MdnsSdDbusObject;

MDNS_SD_EXPORT MdnsSdDbusCtx *mdns_sd_dbus_common_setup_connection(const gchar *name,
                                                                   MdnsSdDbusStateCb state_cb,
                                                                   gpointer user_data);
MDNS_SD_EXPORT void mdns_sd_dbus_common_teardown_connection(MdnsSdDbusCtx *bus_ctx);
MDNS_SD_EXPORT MdnsSdDbusObject *mdns_sd_dbus_common_register_object(MdnsSdDbusCtx *bus_ctx,
                                                                     const gchar *object_path,
                                                                     const gchar *xml,
                                                                     MdnsSdDbusMethodCallCb method_call_cb,
                                                                     MdnsSdDbusGetPropertyCb get_property_cb,
                                                                     MdnsSdDbusSetPropertyCb set_property_cb);
MDNS_SD_EXPORT void mdns_sd_dbus_common_unregister_object(MdnsSdDbusCtx *bus_ctx, MdnsSdDbusObject *bus_object);
/* A floating @parameters is consumed in every case. */
MDNS_SD_EXPORT gboolean mdns_sd_dbus_common_emit_property_changed_signal(MdnsSdDbusCtx *bus_ctx,
                                                                         const gchar *object_path,
                                                                         GVariant *parameters);

G_END_DECLS

#ifdef __cplusplus
namespace mdns_sd {

/* What each interface keeps of its own connection: the context, the object registered on it,
 * and whether its name is held. */
struct DbusService {
    MdnsSdDbusCtx *bus_ctx;
    MdnsSdDbusObject *bus_object;
    gboolean ready;
};

/* Follows a connection state change: the object is registered once connected, and the service
 * is ready while its name is held. */
void dbus_service_on_state(DbusService &service,
                           MdnsSdDbusCtx *bus_ctx,
                           MdnsSdDbusState new_state,
                           const gchar *object_path,
                           const gchar *xml,
                           MdnsSdDbusMethodCallCb method_call_cb,
                           MdnsSdDbusGetPropertyCb get_property_cb,
                           MdnsSdDbusSetPropertyCb set_property_cb);

/* Sends PropertiesChanged on @interface_name for the properties in @changed (ids of
 * MdnsSdProperty) with the values @enabled and @friendlyname; the friendly name as a byte string
 * with @name_as_bytestring. An id the manager does not define is logged and left out; nothing is sent
 * when no id is left. */
void dbus_service_emit_properties_changed(const DbusService &service, const gchar *object_path,
                                          const gchar *interface_name, GList *changed, gboolean enabled,
                                          const gchar *friendlyname, bool name_as_bytestring);

/* Unregisters the object and closes the connection. The object went with the context, and the
 * name with the connection: neither may be reached or reported by a later set-up. */
void dbus_service_release(DbusService &service);

} // namespace mdns_sd
#endif

#endif
