/* A whole simulated device for the reliability tests: fresh configuration and run directories
 * at the plug-in's compiled-in paths, a keytree parameter file, a private system bus with the
 * device's peers and the authorisation service, and D-Bus helpers for a management client. */
#ifndef MDNS_SD_TEST_REL_DEVICE_H
#define MDNS_SD_TEST_REL_DEVICE_H

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mdns_sd_glib.h"
#include "peers.h"
#include "private_bus.h"
#include "service_plugin.h"
#include "test_files.h"

namespace mdns_sd::test {

inline constexpr const char *CONTROL_NAME = "com.vesk.MDNSSD";
inline constexpr const char *CONTROL_PATH = "/com/vesk/MDNSSD";
inline constexpr const char *CONTROL_IFACE = "com.vesk.MDNSSD";
inline constexpr const char *LEGACY_NAME = "com.vesk.MDNSSD.Legacy";
inline constexpr const char *LEGACY_PATH = "/com/vesk/MDNSSD/Legacy";
inline constexpr const char *LEGACY_IFACE = "com.vesk.Configuration.Legacy";
inline constexpr const char *CONTROL_ACTIONS[] = {"com.vesk.mdnssd.Enable", "com.vesk.mdnssd.Disable",
                                                  "com.vesk.mdnssd.SetFriendlyName"};

std::string plugin_path();

/* dlopens the built plug-in as the host does and fills @plugin through create_plugin; the caller
 * dlcloses *@handle. */
::testing::AssertionResult load_plugin(void **handle, ServicePlugin *plugin);
std::string config_dir();
std::string config_file();
std::string run_dir();

/* Empties the device directories (config dir 0755, no run dir) and writes the keytree file,
 * pointing KEYTREE_PARAMS_FILE at it. @config_text, when given, becomes mdnssd.conf (0644). */
::testing::AssertionResult prepare_device_files(const std::string *config_text = nullptr);

struct PeerSet {
    bool service_control = true;
    bool device_info = true;
    bool service_manager = true;
    bool polkit = true;
    StreamerKind streamer = StreamerKind::ACTIVATABLE;
};

/* The bus and the chosen peers. Construct after prepare_device_files(). */
class SimDevice {
public:
    explicit SimDevice(PeerSet peers = {}, DeviceFacts facts = {});
    ~SimDevice();
    ::testing::AssertionResult start();

    PrivateBus &bus() { return bus_; }
    GDBusConnection *client() const { return client_.get(); }
    FakePeer *polkit() { return polkit_; }
    /* The running fake peer that owns @bus_name, or NULL. */
    FakePeer *peer(const std::string &bus_name);

    /* org.freedesktop.DBus.Properties.Get on the control or legacy object; NULL with @error. */
    GVariant *get_property(bool legacy, const char *name, GError **error) const;
    GVariant *call(const char *dest, const char *path, const char *iface, const char *method, GVariant *params,
                   GError **error, int timeout_ms = 10000) const;

private:
    PeerSet peers_;
    PrivateBus bus_;
    DeviceFacts facts_;
    std::vector<std::unique_ptr<FakePeer>> peer_processes_;
    FakePeer *polkit_ = nullptr;
    ObjectPtr<GDBusConnection> client_;
};

/* The answer of a g_dbus_connection_call() that has on_async_reply() as its callback and the
 * AsyncReply as its user data: done once it came; the caller owns value (NULL on error) and error. */
struct AsyncReply {
    bool done = false;
    GVariant *value = nullptr;
    GError *error = nullptr;
};

void on_async_reply(GObject *source, GAsyncResult *result, gpointer data);

} // namespace mdns_sd::test

#endif
