#include "host_process.h"

#include "emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace mdns_sd::test {

namespace {
std::vector<gchar *> make_argv(const std::vector<std::string> &args)
{
    std::vector<gchar *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<gchar *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}
} // namespace

HostProcess::~HostProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0)
        close(out_fd_);
    if (err_fd_ >= 0)
        close(err_fd_);
}

bool HostProcess::start(const std::vector<std::string> &args, GError **error, GSpawnChildSetupFunc child_setup,
                        gpointer child_data)
{
    std::vector<std::string> host{program_.empty() ? std::string(MDNS_SD_TEST_BUILD_DIR) + "/bin/netservices-host"
                                                   : program_};
    host.insert(host.end(), args.begin(), args.end());
    std::vector<std::string> full = wrapper_;
    for (auto &word : target_command(std::move(host)))
        full.push_back(std::move(word));
    auto argv = make_argv(full);
    g_auto(GStrv) envp = g_get_environ();
    for (const auto &[name, value] : env_)
        envp = g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD, child_setup, child_data, &pid_,
                                  nullptr, &out_fd_, &err_fd_, error))
        return false;
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    return true;
}

void HostProcess::drain(int fd, std::string &partial, std::vector<std::string> &lines)
{
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        partial.append(buf, size_t(n));
        size_t pos;
        while ((pos = partial.find('\n')) != std::string::npos) {
            lines.push_back(partial.substr(0, pos));
            partial.erase(0, pos + 1);
        }
    }
}

void HostProcess::pump(int timeout_ms)
{
    struct pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    poll(fds, 2, timeout_ms);
    drain(out_fd_, out_partial_, out_);
    drain(err_fd_, err_partial_, err_);
}

bool HostProcess::wait_for_line(const std::string &line, bool on_stdout, int timeout_ms)
{
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    const auto &lines = on_stdout ? out_ : err_;
    while (std::find(lines.begin(), lines.end(), line) == lines.end()) {
        if (g_get_monotonic_time() >= deadline)
            return false;
        pump(50);
    }
    return true;
}

bool HostProcess::wait_for_line_after(const std::string &mark, const std::string &line, bool on_stdout,
                                      int timeout_ms)
{
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    const auto &lines = on_stdout ? out_ : err_;
    for (;;) {
        /* Searched afresh each time: reading more lines may move the vector. */
        const auto after = std::find(lines.begin(), lines.end(), mark);
        if (after != lines.end() && std::find(after + 1, lines.end(), line) != lines.end())
            return true;
        if (g_get_monotonic_time() >= deadline)
            return false;
        pump(50);
    }
}

void HostProcess::signal(int sig)
{
    if (pid_ > 0)
        kill(pid_, sig);
}

int HostProcess::wait_exit(int timeout_ms)
{
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (pid_ > 0) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = 0;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (g_get_monotonic_time() >= deadline)
            return -1;
        pump(20);
    }
    pump(0);
    return status_;
}

std::string HostProcess::err_text() const
{
    std::string s;
    for (const auto &l : err_)
        s += l + "\n";
    return s;
}

int run_command(const std::vector<std::string> &args, std::string *out, std::string *err)
{
    auto argv = make_argv(args);
    g_autofree gchar *o = nullptr;
    g_autofree gchar *e = nullptr;
    gint status = 0;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &o, &e, &status, nullptr))
        return -1;
    if (out)
        *out = o ? o : "";
    if (err)
        *err = e ? e : "";
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace mdns_sd::test
