/* Runs bin/netservices-host with a plug-in as a child process and reads its output lines. */
#ifndef MDNS_SD_TEST_HOST_PROCESS_H
#define MDNS_SD_TEST_HOST_PROCESS_H

#include <glib.h>

#include <string>
#include <utility>
#include <vector>

namespace mdns_sd::test {

class HostProcess {
public:
    HostProcess() = default;
    ~HostProcess();
    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;

    /* Starts the host with @args (for example {"--dbus-first", plugin}). @child_setup, if given,
     * runs in the child between fork and exec (async-signal-safe calls only). */
    bool start(const std::vector<std::string> &args, GError **error, GSpawnChildSetupFunc child_setup = nullptr,
               gpointer child_data = nullptr);
    /* A command the host runs under (for example valgrind and its options); set before start(). */
    void set_wrapper(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }
    /* Another copy of the host to run, and a variable to add to its environment; set before start(). */
    void set_program(std::string path) { program_ = std::move(path); }
    void set_env(const std::string &name, const std::string &value) { env_.emplace_back(name, value); }
    /* Waits until a line of stderr (or stdout, with @on_stdout) equals @line. */
    bool wait_for_line(const std::string &line, bool on_stdout = false, int timeout_ms = 10000);
    /* The same for a line that comes after the first line equal to @mark (which must be there). */
    bool wait_for_line_after(const std::string &mark, const std::string &line, bool on_stdout = false,
                             int timeout_ms = 10000);
    /* Sends @sig; for SIGINT/SIGTERM waits for the exit and returns its status (-1 on timeout). */
    void signal(int sig);
    int wait_exit(int timeout_ms = 10000);

    GPid pid() const { return pid_; }
    const std::vector<std::string> &err_lines() const { return err_; }
    const std::vector<std::string> &out_lines() const { return out_; }
    std::string err_text() const;

private:
    void pump(int timeout_ms);
    void drain(int fd, std::string &partial, std::vector<std::string> &lines);
    std::vector<std::string> wrapper_;
    std::string program_;
    std::vector<std::pair<std::string, std::string>> env_;
    GPid pid_ = 0;
    int out_fd_ = -1, err_fd_ = -1;
    std::string out_partial_, err_partial_;
    std::vector<std::string> out_, err_;
    int status_ = -1;
};

/* Runs a command to completion; returns its exit status and fills the outputs. */
int run_command(const std::vector<std::string> &args, std::string *out, std::string *err);

} // namespace mdns_sd::test

#endif
