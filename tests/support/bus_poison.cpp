#include "bus_poison.h"

namespace mdns_sd::test {

namespace {

GVariant *bus_call(GDBusConnection *client, const char *method, GVariant *parameters, const char *reply_type)
{
    return g_dbus_connection_call_sync(client, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, parameters, G_VARIANT_TYPE(reply_type),
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

} // namespace

GVariant *poison_body()
{
    return g_variant_new_parsed("([([uint32 1],), (@au [],)], uint64 18446744073709551615, @au [])");
}

bool send_poison(GDBusConnection *sender, const std::string &destination, GError **error)
{
    if (!g_dbus_connection_emit_signal(sender, destination.c_str(), "/com/vesk/Poison", "com.vesk.Poison", "Poison",
                                       poison_body(), error))
        return false;
    return g_dbus_connection_flush_sync(sender, nullptr, error);
}

std::vector<std::string> connections_of(GDBusConnection *client, GPid pid)
{
    std::vector<std::string> found;
    g_autoptr(GVariant) names = bus_call(client, "ListNames", nullptr, "(as)");
    if (!names)
        return found;
    g_autoptr(GVariantIter) iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    const gchar *name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) {
        if (name[0] != ':')
            continue;
        g_autoptr(GVariant) r = bus_call(client, "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
        guint32 peer = 0;
        if (r)
            g_variant_get(r, "(u)", &peer);
        if (r && GPid(peer) == pid)
            found.emplace_back(name);
    }
    return found;
}

std::string owner_of(GDBusConnection *client, const char *name)
{
    g_autoptr(GVariant) r = bus_call(client, "GetNameOwner", g_variant_new("(s)", name), "(s)");
    if (!r)
        return "";
    const gchar *owner = nullptr;
    g_variant_get(r, "(&s)", &owner);
    return owner;
}

} // namespace mdns_sd::test
