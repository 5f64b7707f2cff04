/* A Unix-socket proxy in front of a private bus, which can be told to misbehave in the ways a
 * real bus does when it is stalled, overloaded or half dead: the code under test is pointed at
 * the proxy's address, and the test switches its mode while that code runs. */
#ifndef MDNS_SD_TEST_BUS_PROXY_H
#define MDNS_SD_TEST_BUS_PROXY_H

#include <glib.h>

#include <memory>
#include <string>

namespace mdns_sd::test {

class BusProxy {
public:
    enum class Mode {
        FORWARD,   /* passes everything both ways */
        STALL,     /* accepts, and neither reads nor writes on any connection, old or new */
        REFUSE,    /* nobody listens: a new connection is refused; old ones pass */
        AUTH_ONLY, /* a new connection authenticates, then nothing passes either way */
        NO_HELLO,  /* a new connection authenticates, and the bus's reply to Hello never comes */
        DROP,      /* every connection, old or new, is closed at once */
        DEAF,      /* reads nothing from any connection but a hang-up, and passes on what the bus
                      sends: a client's socket fills up with what it writes */
    };

    /* In front of the bus at @bus_address (a "unix:path=" address). */
    explicit BusProxy(const std::string &bus_address);
    ~BusProxy();
    BusProxy(const BusProxy &) = delete;
    BusProxy &operator=(const BusProxy &) = delete;

    /* Starts listening, in @mode, on a socket of its own; FALSE with @error on failure. */
    bool start(Mode mode, GError **error);
    /* Takes effect before this returns. */
    void set_mode(Mode mode);
    /* Switches to @mode as soon as @count connections in all have been accepted (the last of
     * them still in the mode before): a process's first connections can pass and the next
     * ones meet @mode, however fast they follow. The connections open by then go on passing
     * until the next set_mode(). */
    void switch_after(int count, Mode mode);
    /* Closes the connections open now, whatever the mode. */
    void drop_clients();
    /* Connections accepted so far. */
    int accepted() const;
    /* While DEAF: the most bytes that one client wrote and the proxy left unread (as last seen,
     * at most 50 ms ago); 0 otherwise. */
    int unread() const;

    const std::string &address() const { return address_; }

    struct State;

private:
    std::string address_;
    std::unique_ptr<State> state_;
};

const char *bus_proxy_mode_name(BusProxy::Mode mode);

} // namespace mdns_sd::test

#endif
