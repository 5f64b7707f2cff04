/* Stand-in for the device's authorisation library: asks the system's authorisation service
 * (polkit) whether a bus peer may perform an action. */
#include "perm.h"

#include <gio/gio.h>

#define PERM_EXPORT __attribute__((visibility("default")))

#define POLKIT_NAME "org.freedesktop.PolicyKit1"
#define POLKIT_PATH "/org/freedesktop/PolicyKit1/Authority"
#define POLKIT_INTERFACE "org.freedesktop.PolicyKit1.Authority"

/* A private connection: the process-wide shared one exits the process when the bus goes away,
 * and releasing it here would pull it from under other users. When it closes without
 * perm_release() asking for it, it is let go of and the next check makes a new one. */
static GDBusConnection *perm_connection;
static gulong perm_closed_handler;
static gboolean perm_initialized;

/* GDBus's worker thread takes a reference of its own for each message it reads or writes and
 * when the connection closes; GLib 2.74's g_object_unref() frees the object under the caller
 * when that happens during the last unref's dispose. An open connection is therefore closed, and
 * let go of once the worker has finished the close and seen its read end. */
static void perm_release_open_connection(GDBusConnection *connection)
{
    g_dbus_connection_close_sync(connection, NULL, NULL);
    for (int step = 0; step < 1000 && !g_dbus_connection_is_closed(connection); step++)
        g_usleep(G_USEC_PER_SEC / 1000);
    g_object_unref(connection);
}

static void perm_drop_connection(gboolean close)
{
    if (!perm_connection)
        return;
    g_clear_signal_handler(&perm_closed_handler, perm_connection);
    /* Closing for real frees the socket now rather than whenever the last reference goes. */
    if (close)
        g_dbus_connection_close(perm_connection, NULL, NULL, NULL);
    else if (!g_dbus_connection_is_closed(perm_connection)) {
        perm_release_open_connection(g_steal_pointer(&perm_connection));
        return;
    }
    g_clear_object(&perm_connection);
}

static void perm_on_closed(GDBusConnection *connection, gboolean remote_peer_vanished, GError *error,
                           gpointer user_data)
{
    (void)connection;
    (void)remote_peer_vanished;
    (void)user_data;
    g_message("perm: system bus connection closed (%s); reconnecting on the next check",
              error ? error->message : "closed locally");
    perm_drop_connection(TRUE);
}

static gboolean perm_connect(GError **error)
{
    g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, error);
    if (!address)
        return FALSE;
    perm_connection = g_dbus_connection_new_for_address_sync(
        address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION, NULL,
        NULL, error);
    if (!perm_connection)
        return FALSE;
    perm_closed_handler = g_signal_connect(perm_connection, "closed", G_CALLBACK(perm_on_closed), NULL);
    return TRUE;
}

PERM_EXPORT gboolean perm_init(GError **error)
{
    if (perm_initialized)
        return TRUE;
    perm_initialized = perm_connect(error);
    return perm_initialized;
}

PERM_EXPORT gboolean perm_check_auth(const gchar *sender, const gchar *action, GError **error)
{
    if (!perm_initialized) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED, "Authorization library not initialized");
        return FALSE;
    }
    if (perm_connection && g_dbus_connection_is_closed(perm_connection))
        perm_drop_connection(TRUE);
    if (!perm_connection && !perm_connect(error))
        return FALSE;
    if (!sender || !g_dbus_is_unique_name(sender)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "No caller to authorize for action %s",
                    action ? action : "");
        return FALSE;
    }
    if (!action || !g_utf8_validate(action, -1, NULL) || !*action) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Invalid action");
        return FALSE;
    }

    GVariantBuilder subject_details;
    g_variant_builder_init(&subject_details, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&subject_details, "{sv}", "name", g_variant_new_string(sender));
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
    /* Flags 0: never wait for an authentication agent; cancellation id "": never cancelled. */
    GVariant *parameters =
        g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject_details, action, &details, 0u, "");

    g_variant_ref_sink(parameters);
    g_autoptr(GError) call_error = NULL;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(perm_connection, POLKIT_NAME, POLKIT_PATH,
                                                            POLKIT_INTERFACE, "CheckAuthorization", parameters,
                                                            G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE,
                                                            -1, NULL, &call_error);
    /* The connection closed under the call: the question is asked once more on a new one. */
    if (!reply && g_error_matches(call_error, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
        perm_drop_connection(TRUE);
        g_clear_error(&call_error);
        if (perm_connect(&call_error))
            reply = g_dbus_connection_call_sync(perm_connection, POLKIT_NAME, POLKIT_PATH, POLKIT_INTERFACE,
                                                "CheckAuthorization", parameters, G_VARIANT_TYPE("((bba{ss}))"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, NULL, &call_error);
    }
    g_variant_unref(parameters);
    if (!reply && call_error)
        g_propagate_error(error, g_steal_pointer(&call_error));
    if (!reply) {
        if (error && *error)
            g_dbus_error_strip_remote_error(*error);
        return FALSE;
    }
    gboolean authorized = FALSE;
    gboolean challenge = FALSE;
    g_variant_get(reply, "((bb@a{ss}))", &authorized, &challenge, NULL);
    if (!authorized) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "Not authorized to perform action %s", action);
        return FALSE;
    }
    return TRUE;
}

PERM_EXPORT gboolean perm_release(void)
{
    perm_drop_connection(FALSE);
    perm_initialized = FALSE;
    return TRUE;
}
