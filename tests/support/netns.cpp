#include "netns.h"

#include <glib.h>

#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace mdns_sd::test {

namespace {

std::string find_ip()
{
    g_autofree gchar *found = g_find_program_in_path("ip");
    if (found)
        return found;
    for (const char *candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (g_file_test(candidate, G_FILE_TEST_IS_EXECUTABLE))
            return candidate;
    return {};
}

} // namespace

NetNs::NetNs()
{
    ip_path_ = find_ip();
    if (ip_path_.empty()) {
        skip_reason_ = "the iproute2 'ip' command is not installed";
        return;
    }
    int saved = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved < 0) {
        skip_reason_ = std::string("cannot open the current network namespace: ") + g_strerror(errno);
        return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        skip_reason_ = std::string("cannot create a network namespace (needs root or CAP_SYS_ADMIN): ") +
                       g_strerror(errno);
        close(saved);
        return;
    }
    saved_fd_ = saved;
}

NetNs::~NetNs()
{
    if (saved_fd_ < 0)
        return;
    /* Back to where the thread came from; failing here would leave later code in a namespace
     * that is about to go away, which no test can survive. */
    if (setns(saved_fd_, CLONE_NEWNET) != 0)
        g_error("cannot return to the original network namespace: %s", g_strerror(errno));
    close(saved_fd_);
}

::testing::AssertionResult NetNs::ip(const std::string &args) const
{
    if (!entered())
        return ::testing::AssertionFailure() << "no network namespace: " << skip_reason_;
    std::string command = "ip " + args;
    g_auto(GStrv) words = nullptr;
    g_autoptr(GError) error = nullptr;
    if (!g_shell_parse_argv(args.c_str(), nullptr, &words, &error))
        return ::testing::AssertionFailure() << command << ": " << error->message;

    GStrvBuilder *builder = g_strv_builder_new();
    g_strv_builder_add(builder, ip_path_.c_str());
    g_strv_builder_addv(builder, const_cast<const char **>(words));
    g_auto(GStrv) argv = g_strv_builder_end(builder);
    g_strv_builder_unref(builder);

    g_autofree gchar *err_text = nullptr;
    gint status = 0;
    if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &err_text,
                      &status, &error))
        return ::testing::AssertionFailure() << command << ": " << error->message;
    if (!g_spawn_check_wait_status(status, &error))
        return ::testing::AssertionFailure() << command << ": " << error->message << ": "
                                             << (err_text ? g_strstrip(err_text) : "");
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult NetNs::ip(std::initializer_list<std::string> commands) const
{
    for (const auto &c : commands) {
        auto result = ip(c);
        if (!result)
            return result;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult NetNs::add_veth_pair(const std::string &a, const std::string &b) const
{
    return ip({"link add " + a + " type veth peer name " + b, "link set " + a + " addrgenmode none",
               "link set " + b + " addrgenmode none", "link set " + a + " up", "link set " + b + " up"});
}

} // namespace mdns_sd::test
