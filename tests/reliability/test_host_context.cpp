/* The built plug-in in this process, set up on a main context of the host's own that only the
 * host iterates, while another thread may iterate the global default context: when every bus
 * connection of the plug-in is dropped, it notices on its own context, comes back and answers. */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "bus_poison.h"
#include "rel_device.h"
#include "service_plugin.h"

using namespace mdns_sd::test;

namespace {

const std::string CONFIG_TEXT = "Enabled=yes\nFriendlyName=Hall camera\n";

/* Every log line with the thread that logged it. */
struct ThreadLog {
    // The thread is kept because the test has to show where a lost connection was noticed, not
    // only that it was.
    struct Line {
        std::thread::id thread;
        std::string message;
    };
    // Replaces the default handler for the whole process, so lines from other threads arrive here
    // too. The old handler is kept and put back by the destructor, before the log goes away.
    ThreadLog() { previous = g_log_set_default_handler(handler, this); }
    ~ThreadLog() { g_log_set_default_handler(previous, nullptr); }
    static void handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer self)
    {
        auto *log = static_cast<ThreadLog *>(self);
        // GLib calls the handler on the thread that logs, so two threads may add lines at once.
        // starting takes the same lock and returns copies, which stay valid while more lines come
        // in.
        std::lock_guard<std::mutex> hold(log->mutex);
        log->lines.push_back({std::this_thread::get_id(), message ? message : ""});
    }
    std::vector<Line> starting(const std::string &prefix)
    {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<Line> out;
        for (const auto &l : lines)
            if (l.message.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }
    std::mutex mutex;
    std::vector<Line> lines;
    GLogFunc previous;
};

/* A client call answered by the plug-in, which runs on this thread's context. */
::testing::AssertionResult call(GDBusConnection *client, const char *method, GVariant *params)
{
    AsyncReply reply;
    // The call must be asynchronous: the plug-in answers from the context of this very thread, so
    // a blocking call would stop the loop that has to produce the answer.
    g_dbus_connection_call(client, CONTROL_NAME, CONTROL_PATH, CONTROL_IFACE, method, params, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, on_async_reply, &reply);
    // The wait is longer than the call's own limit of 10000 ms, so a call without an answer ends
    // with an error first, and the callback doesn't write to reply after this function has
    // returned.
    run_until([&] { return reply.done; }, 15000);
    g_autoptr(GError) error = reply.error;
    g_autoptr(GVariant) result = reply.value;
    if (!result)
        return ::testing::AssertionFailure() << method << ": " << (error ? error->message : "no reply");
    return ::testing::AssertionSuccess();
}

} // namespace

// True means that a second thread iterates the global default context during the test.
class HostContext : public ::testing::TestWithParam<bool> {};

TEST_P(HostContext, dropped_connections_are_noticed_and_replaced_on_the_context_the_plugin_was_set_up_on)
{
    ASSERT_TRUE(prepare_device_files(&CONFIG_TEXT));
    SimDevice device(PeerSet{true, true, true, true, StreamerKind::ABSENT});
    ASSERT_TRUE(device.start());
    GDBusConnection *client = device.client();
    const std::string client_name = g_dbus_connection_get_unique_name(client);

    GMainContext *host_context = g_main_context_new();
    // Must come before the plug-in is set up, because GDBus delivers callbacks on the context that
    // is the thread's default when a call or watch is made.
    g_main_context_push_thread_default(host_context);
    std::atomic<bool> stop = false;
    std::thread other;
    if (GetParam())
        other = std::thread([&] {
            // TRUE blocks until there is something to do, so stop is looked at only after a
            // wakeup.
            while (!stop)
                g_main_context_iteration(nullptr, TRUE);
        });
    ThreadLog log;
    void *handle = nullptr;
    ServicePlugin plugin{};
    ASSERT_TRUE(load_plugin(&handle, &plugin));
    plugin.setup();
    plugin.dbus_setup();
    EXPECT_TRUE(run_until([&] { return plugin.is_ready() == TRUE; }, 15000));

    for (const auto &name : connections_of(client, getpid())) {
        // The test's own client is in this process too. It is spared because it sends the poison
        // and makes the call later on.
        if (name == client_name)
            continue;
        g_autoptr(GError) error = nullptr;
        EXPECT_TRUE(send_poison(client, name, &error)) << error->message;
    }
    /* Only this thread iterates the plug-in's context. */
    EXPECT_TRUE(run_until([&] { return plugin.is_ready() == FALSE; }, 5000)) << "the plug-in never noticed";
    EXPECT_TRUE(run_until([&] { return plugin.is_ready() == TRUE; }, 15000));
    // Being ready again is not enough: this shows that the new connection serves calls, and the
    // name is looked for in the file at the end.
    EXPECT_TRUE(call(client, "SetFriendlyName", g_variant_new("(s)", "Porch")));
    const auto lost = log.starting("[MDNS-SD] Failed to connect to the D-Bus system bus for ");
    EXPECT_GE(lost.size(), 2u);
    for (const auto &l : lost)
        EXPECT_EQ(l.thread, std::this_thread::get_id()) << l.message << " on another thread";

    plugin.teardown();
    plugin.cleanup();
    // Runs what is still pending before dlclose, since a callback into unloaded code would crash.
    while (g_main_context_iteration(host_context, FALSE)) {
    }
    EXPECT_EQ(dlclose(handle), 0);
    if (other.joinable()) {
        // Set before the wakeup; the other way round, the thread could wake, still see false and
        // block again, and join would hang.
        stop = true;
        g_main_context_wakeup(nullptr);
        other.join();
    }
    // Done on the thread that pushed the context, and after the plug-in is unloaded, so that its
    // whole life falls within the same default context.
    g_main_context_pop_thread_default(host_context);
    g_main_context_unref(host_context);
    EXPECT_EQ(read_file(config_file()), "Enabled=yes\nFriendlyName=Porch\n");
}

INSTANTIATE_TEST_SUITE_P(DefaultContext, HostContext, ::testing::Bool(),
                         [](const auto &info) { return info.param ? std::string("iterated_by_another_thread")
                                                                  : std::string("not_iterated"); });
