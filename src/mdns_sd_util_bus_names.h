/* Bus names the utility module's source files share; internal to the plug-in. */
#ifndef MDNS_SD_UTIL_BUS_NAMES_H
#define MDNS_SD_UTIL_BUS_NAMES_H

namespace mdns_sd::util {

inline constexpr const char *PKS_NAME = "com.vesk.PolicyKitSystem";
inline constexpr const char *STREAMER_NAME = "com.vesk.Streamer";

inline constexpr const char *BUS_DAEMON_NAME = "org.freedesktop.DBus";
inline constexpr const char *BUS_DAEMON_PATH = "/org/freedesktop/DBus";
inline constexpr const char *BUS_DAEMON_IFACE = "org.freedesktop.DBus";

} // namespace mdns_sd::util

#endif
