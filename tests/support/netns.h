/* A fresh network namespace for the calling thread, and iproute2 commands run inside it.
 *
 * The constructor moves the calling thread into a new, empty namespace (only a down "lo") and
 * the destructor moves it back, after which the namespace and every link in it disappear.
 * Netlink sockets and processes spawned from this thread meanwhile see the new namespace only,
 * so tests can add links, addresses and routes without touching the machine's own. Creating a
 * namespace needs CAP_SYS_ADMIN; without it entered() is FALSE and skip_reason() says why. */
#ifndef MDNS_SD_TEST_NETNS_H
#define MDNS_SD_TEST_NETNS_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace mdns_sd::test {

class NetNs {
public:
    NetNs();
    ~NetNs();
    NetNs(const NetNs &) = delete;
    NetNs &operator=(const NetNs &) = delete;

    bool entered() const { return saved_fd_ >= 0; }
    const std::string &skip_reason() const { return skip_reason_; }

    /* Runs "ip <args>" (split like a shell would) in the namespace; fails with its stderr. */
    ::testing::AssertionResult ip(const std::string &args) const;
    /* Runs each command in order and stops at the first failure. */
    ::testing::AssertionResult ip(std::initializer_list<std::string> commands) const;
    /* Adds the veth pair @a / @b, without automatic IPv6 link-local addresses, both up. */
    ::testing::AssertionResult add_veth_pair(const std::string &a, const std::string &b) const;

private:
    int saved_fd_ = -1;
    std::string ip_path_;
    std::string skip_reason_;
};

} // namespace mdns_sd::test

#endif
