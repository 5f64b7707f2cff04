/*
 * Builds the simulated device and gives tests their ways to talk to it. prepare_device_files()
 * resets the directories and parameter file on disk; SimDevice::start() then brings up the private
 * bus, its peers and a client connection, in that order. call() and get_property() block on that
 * client connection, while on_async_reply() stores the outcome of a call that a test started
 * without waiting. Setup failures come back as assertion results carrying the cause, so tests
 * should stop on them before using the client.
 */
#include "rel_device.h"

#include <dlfcn.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

namespace mdns_sd::test {

std::string plugin_path()
{
    return build_path("lib/libnetservices_mdns_sd.so");
}

::testing::AssertionResult load_plugin(void **handle, ServicePlugin *plugin)
{
    *handle = dlopen(plugin_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves the plug-in's functions at load time, so an undefined one fails here with
    // a message instead of at its first call.
    if (!*handle)
        return ::testing::AssertionFailure() << dlerror();
    auto create = reinterpret_cast<ServicePluginCreateFunc>(dlsym(*handle, "create_plugin"));
    if (!create)
        return ::testing::AssertionFailure() << "no create_plugin in " << plugin_path();
    *plugin = ServicePlugin{};
    create(plugin);
    return ::testing::AssertionSuccess();
}

std::string config_dir()
{
    return MDNS_SD_CONFIG_DIR;
}

std::string config_file()
{
    return config_dir() + "/mdnssd.conf";
}

std::string run_dir()
{
    return MDNS_SD_RUN_DIR;
}

::testing::AssertionResult prepare_device_files(const std::string *config_text)
{
    const std::string keytree_dir = std::string(MDNS_SD_TEST_WORK_DIR) + "/keytree";
    // The && chain stops at the first failing step, so one exit status covers them all. The chmod
    // is needed because the mode mkdir gives a directory depends on the umask.
    std::string cmd = "rm -rf '" + config_dir() + "' '" + run_dir() + "' && mkdir -p '" + config_dir() + "' '" + run_dir() + "/..' '" +
                      keytree_dir + "' && chmod 0755 '" + config_dir() + "'";
    if (system(cmd.c_str()) != 0)
        return ::testing::AssertionFailure() << "cannot prepare " << config_dir();
    const std::string params = keytree_dir + "/params";
    const char *text = "root.System.BoaPort=80\n"
                       "root.System.BoaGroupPolicy.admin=both\n"
                       "root.HTTPS.Enabled=yes\n"
                       "root.HTTPS.Port=443\n"
                       "root.Properties.Image.NbrOfViews=1\n";
    if (!g_file_set_contents(params.c_str(), text, -1, nullptr))
        return ::testing::AssertionFailure() << "cannot write " << params;
    g_setenv("KEYTREE_PARAMS_FILE", params.c_str(), TRUE);
    // Without a text there is no mdnssd.conf at all, since the directory was just recreated; an
    // empty string instead gives an empty file. The explicit size keeps any NUL bytes in the text.
    if (config_text) {
        if (!g_file_set_contents(config_file().c_str(), config_text->c_str(), gssize(config_text->size()), nullptr) ||
            chmod(config_file().c_str(), 0644) != 0)
            return ::testing::AssertionFailure() << "cannot write " << config_file();
    }
    return ::testing::AssertionSuccess();
}

SimDevice::SimDevice(PeerSet peers, DeviceFacts facts) : peers_(peers), facts_(std::move(facts)) {}

// Tears down in reverse order of start(): the client and the peers go while the bus they are
// connected to is still up.
SimDevice::~SimDevice()
{
    client_.reset();
    peer_processes_.clear();
    bus_.stop();
}

::testing::AssertionResult SimDevice::start()
{
    g_autoptr(GError) error = nullptr;
    if (!bus_.start(&error))
        return ::testing::AssertionFailure() << "bus: " << error->message;
    // The vector holds pointers, so the address returned here stays valid when later peers make it
    // grow; polkit_ relies on that.
    auto add = [this](const char *name, const char *tmpl, const std::string &params) {
        peer_processes_.push_back(std::make_unique<FakePeer>(name, source_path(tmpl), params));
        return peer_processes_.back().get();
    };
    if (peers_.service_control)
        add(PKS_BUS_NAME, "tests/fakes/pks_system.py", "{}");
    if (peers_.device_info)
        add(DEVICE_INFO_BUS_NAME, "tests/fakes/basic_device_info.py",
            "{\"info\": " + json_object(facts_.device_info) + "}");
    if (peers_.service_manager)
        add(SYSTEMD_BUS_NAME, "tests/fakes/systemd_manager.py", "{\"units\": " + json_object(facts_.units) + "}");
    // Joins the action names into a JSON list, with a comma before each but the first, so the peer
    // is told exactly the entries of CONTROL_ACTIONS.
    if (peers_.polkit) {
        std::string allowed;
        for (const char *a : CONTROL_ACTIONS)
            allowed += std::string(allowed.empty() ? "" : ", ") + json_quote(a);
        polkit_ = add("org.freedesktop.PolicyKit1", "tests/fakes/polkitd_subject.py", "{\"allowed\": [" + allowed + "]}");
    }
    // The streamer is registered with the bus for start on demand and is not in peer_processes_,
    // so peer() finds nothing for it. /bin/false exits at once with a failure and never takes the
    // name, which makes activation fail. For other kinds nothing is registered.
    if (peers_.streamer == StreamerKind::ACTIVATABLE)
        bus_.add_activatable_template(STREAMER_BUS_NAME, source_path("tests/fakes/streamer.py"),
                                      "{\"Enabled\": true, \"Port\": 554}");
    else if (peers_.streamer == StreamerKind::BROKEN)
        bus_.add_activatable(STREAMER_BUS_NAME, "/bin/false");
    // If one peer fails, those already started stay in the vector and are left to the destructor.
    for (auto &peer : peer_processes_) {
        if (!peer->start(&error))
            return ::testing::AssertionFailure() << peer->bus_name() << ": " << error->message;
    }
    client_.reset(bus_.connect(&error));
    if (!client_)
        return ::testing::AssertionFailure() << "client: " << error->message;
    return ::testing::AssertionSuccess();
}

// The result still belongs to this SimDevice and must not be used after it is gone.
FakePeer *SimDevice::peer(const std::string &bus_name)
{
    for (auto &p : peer_processes_)
        if (p->bus_name() == bus_name)
            return p.get();
    return nullptr;
}

GVariant *SimDevice::call(const char *dest, const char *path, const char *iface, const char *method,
                          GVariant *params, GError **error, int timeout_ms) const
{
    // The NULL reply type accepts a reply of any signature, so callers must unpack it to match the
    // method. A floating params is consumed by the call.
    return g_dbus_connection_call_sync(client_.get(), dest, path, iface, method, params, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, error);
}

GVariant *SimDevice::get_property(bool legacy, const char *name, GError **error) const
{
    g_autoptr(GVariant) reply =
        call(legacy ? LEGACY_NAME : CONTROL_NAME, legacy ? LEGACY_PATH : CONTROL_PATH, "org.freedesktop.DBus.Properties",
             "Get", g_variant_new("(ss)", legacy ? LEGACY_IFACE : CONTROL_IFACE, name), error);
    if (!reply)
        return nullptr;
    // Get wraps its answer in a variant: a string property arrives as (v) and is returned as the
    // inner s. Unpacking takes a reference of its own, so value outlives reply and the caller must
    // unref it.
    GVariant *value = nullptr;
    g_variant_get(reply, "(v)", &value);
    return value;
}

// Runs from the main context that was the thread default when the call was made, so the test has
// to iterate that context until done is set, and the AsyncReply must live that long.
void on_async_reply(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *reply = static_cast<AsyncReply *>(data);
    reply->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &reply->error);
    // Set on failure too, so a loop waiting for done also ends when only error was filled in.
    reply->done = true;
}

} // namespace mdns_sd::test
