#include "peers.h"

namespace mdns_sd::test {

ObjectPtr<GDBusConnection> hold_shared_connection()
{
    g_autoptr(GError) error = nullptr;
    GDBusConnection *c = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (c == nullptr) {
        g_printerr("no shared system bus connection: %s\n", error->message);
        return {};
    }
    g_dbus_connection_set_exit_on_close(c, FALSE);
    return ObjectPtr<GDBusConnection>(c);
}

std::string json_quote(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            g_snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string json_object(const std::map<std::string, std::string> &values)
{
    std::string out = "{";
    for (const auto &[key, value] : values) {
        if (out.size() > 1)
            out += ", ";
        out += json_quote(key) + ": " + json_quote(value);
    }
    return out + "}";
}

DevicePeers::DevicePeers(PrivateBus &bus, DeviceFacts facts)
    : bus_(bus), facts_(std::move(facts)),
      pks_(PKS_BUS_NAME, source_path("tests/fakes/pks_system.py")),
      device_info_(DEVICE_INFO_BUS_NAME, source_path("tests/fakes/basic_device_info.py"),
                   "{\"info\": " + json_object(facts_.device_info) + "}"),
      systemd_(SYSTEMD_BUS_NAME, source_path("tests/fakes/systemd_manager.py"),
               "{\"units\": " + json_object(facts_.units) + "}")
{
}

bool DevicePeers::start(GError **error)
{
    switch (facts_.streamer) {
    case StreamerKind::ABSENT:
        break;
    case StreamerKind::ACTIVATABLE:
        bus_.add_activatable_template(STREAMER_BUS_NAME, source_path("tests/fakes/streamer.py"),
                                      std::string("{\"Enabled\": ") + (facts_.rtsp_enabled ? "true" : "false") +
                                          ", \"Port\": " + std::to_string(facts_.rtsp_port) + "}");
        break;
    case StreamerKind::BROKEN:
        bus_.add_activatable(STREAMER_BUS_NAME, "/bin/false");
        break;
    }
    shared_ = hold_shared_connection();
    return pks_.start(error) && device_info_.start(error) && systemd_.start(error);
}

bool DevicePeers::refuse(const std::string &method, const std::string &error_name, const std::string &message)
{
    g_autoptr(GVariant) r = pks_.mock_call(
        PKS_PATH, "Refuse", g_variant_new("(sss)", method.c_str(), error_name.c_str(), message.c_str()), nullptr);
    return r != nullptr;
}

} // namespace mdns_sd::test
