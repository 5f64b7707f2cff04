/* The device's peers on a private bus, started from a set of facts.
 *
 * DevicePeers runs the service-control, device-information and service-manager fakes (the
 * python templates in tests/fakes) as FakePeer processes and makes the streaming service
 * bus-activatable (or activatable but failing to start, or absent). Construct it after PrivateBus::start();
 * the peers stop with it. Tests reach further into a peer through pks(), device_info() and
 * systemd() (mock_call, calls, call_summary) with the paths below. */
#ifndef MDNS_SD_TEST_PEERS_H
#define MDNS_SD_TEST_PEERS_H

#include <map>
#include <string>

#include "private_bus.h"

namespace mdns_sd::test {

inline constexpr const char *PKS_BUS_NAME = "com.vesk.PolicyKitSystem";
inline constexpr const char *PKS_PATH = "/com/vesk/PolicyKitSystem";
inline constexpr const char *DEVICE_INFO_BUS_NAME = "com.vesk.BasicDeviceInfo1";
inline constexpr const char *DEVICE_INFO_PATH = "/com/vesk/BasicDeviceInfo1";
inline constexpr const char *SYSTEMD_BUS_NAME = "org.freedesktop.systemd1";
inline constexpr const char *SYSTEMD_PATH = "/org/freedesktop/systemd1";
inline constexpr const char *STREAMER_BUS_NAME = "com.vesk.Streamer";

enum class StreamerKind {
    ABSENT,      /* no such service on the device */
    ACTIVATABLE, /* started by the bus daemon on demand */
    BROKEN,      /* activatable, but its executable fails at once */
};

struct DeviceFacts {
    /* What the device information service knows; Get answers the requested keys it holds. */
    std::map<std::string, std::string> device_info{
        {"ProdShortName", "Q1656-LE"}, {"SerialNumber", "B8A44F000001"}, {"ProdType", "Network Camera"}};
    /* Units the service manager knows, with their ActiveState. */
    std::map<std::string, std::string> units{{"mdnsd.service", "inactive"}, {"mdns-responder-posix.service", "inactive"}};
    StreamerKind streamer = StreamerKind::ACTIVATABLE;
    bool rtsp_enabled = true;
    guint32 rtsp_port = 554;
};

/* Takes the process's shared system bus connection and keeps the process alive when that bus
 * goes away (GLib's default for the shared connection is to exit). Hold it while the bus runs. */
ObjectPtr<GDBusConnection> hold_shared_connection();

/* A JSON string literal for @text (for template parameters). */
std::string json_quote(const std::string &text);
/* A JSON object of strings. */
std::string json_object(const std::map<std::string, std::string> &values);

class DevicePeers {
public:
    explicit DevicePeers(PrivateBus &bus, DeviceFacts facts = {});
    DevicePeers(const DevicePeers &) = delete;
    DevicePeers &operator=(const DevicePeers &) = delete;

    /* Writes the streamer's .service file (per facts), starts the three peer processes and holds
     * the shared connection (see hold_shared_connection) until destroyed. */
    bool start(GError **error);

    FakePeer &pks() { return pks_; }
    FakePeer &device_info() { return device_info_; }
    FakePeer &systemd() { return systemd_; }
    const DeviceFacts &facts() const { return facts_; }

    /* Makes the service-control service answer @method with the D-Bus error @error_name. */
    bool refuse(const std::string &method, const std::string &error_name, const std::string &message);
    /* Service-control calls so far as "Method service" lines, in order. */
    std::vector<std::string> pks_calls() const { return pks_.call_summary(PKS_PATH); }

private:
    PrivateBus &bus_;
    DeviceFacts facts_;
    FakePeer pks_;
    FakePeer device_info_;
    FakePeer systemd_;
    ObjectPtr<GDBusConnection> shared_;
};

} // namespace mdns_sd::test

#endif
