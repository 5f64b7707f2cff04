/* A message that is valid D-Bus, that the bus daemon delivers, and that GLib's own parser
 * refuses ("Encountered array of length 4294967295 bytes"), closing the connection that
 * receives it; and how to find every connection a process holds. */
#ifndef MDNS_SD_TEST_BUS_POISON_H
#define MDNS_SD_TEST_BUS_POISON_H

#include <gio/gio.h>

#include <string>
#include <vector>

namespace mdns_sd::test {

/* The body "(a(au)tau)" = ([([1],), ([],)], 2**64-1, []); GLib's serialiser writes it fine. */
GVariant *poison_body();
/* Sends the poison as a signal to @destination (a unique or well-known name). */
bool send_poison(GDBusConnection *sender, const std::string &destination, GError **error);
/* The unique names on the bus whose peer process is @pid. */
std::vector<std::string> connections_of(GDBusConnection *client, GPid pid);
/* The unique name that owns @name, or "" when none does. */
std::string owner_of(GDBusConnection *client, const char *name);

} // namespace mdns_sd::test

#endif
