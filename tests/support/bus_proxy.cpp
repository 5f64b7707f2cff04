#include "bus_proxy.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <vector>

namespace mdns_sd::test {

namespace {

constexpr size_t BUFFER_CAP = 1 << 20;
constexpr const char SASL_BEGIN[] = "\r\nBEGIN\r\n";

struct Link {
    int client = -1;
    int bus = -1;
    std::string to_bus;    /* read from the client, not yet written to the bus */
    std::string to_client; /* read from the bus, not yet written to the client */
    /* The client side until its BEGIN: what came of it so far, to find the BEGIN in. */
    bool authenticating = true;
    std::string sasl;
    /* AUTH_ONLY: what the client sent after its BEGIN waits here until the proxy forwards. */
    bool hold = false;
    std::string held;
    /* NO_HELLO: the first message from the bus after the BEGIN (the reply to Hello) is dropped. */
    bool swallow = false;
    std::string header;
    size_t skip = 0;
    /* Accepted before a switch_after() took effect: that switch leaves it passing. */
    bool exempt = false;

    ~Link()
    {
        if (client >= 0)
            close(client);
        if (bus >= 0)
            close(bus);
    }
};

int unix_socket(const std::string &path, bool listen_on, int *error)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    g_strlcpy(sa.sun_path, path.c_str(), sizeof sa.sun_path);
    int rc = listen_on ? bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa)
                       : connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    if (rc == 0 && listen_on)
        rc = listen(fd, 64);
    if (rc != 0) {
        *error = errno;
        close(fd);
        return -1;
    }
    return fd;
}

guint32 read_u32(const std::string &b, size_t at)
{
    guint32 v;
    memcpy(&v, b.data() + at, 4);
    return b[0] == 'B' ? GUINT32_FROM_BE(v) : GUINT32_FROM_LE(v);
}

} // namespace

struct BusProxy::State {
    std::string bus_path;
    std::string dir;
    std::string path;
    int listener = -1;
    int wake[2] = {-1, -1};
    std::thread thread;

    std::mutex lock;
    std::condition_variable applied_cond;
    Mode wanted = Mode::FORWARD;
    bool drop_wanted = false;
    bool quit = false;
    unsigned requested = 0, applied = 0;
    int accepted = 0;
    int unread = 0;
    int switch_at = 0; /* 0: no switch armed */
    Mode switch_to = Mode::FORWARD;

    Mode mode = Mode::FORWARD; /* the loop's own copy */
    bool switching_now = false;
    std::list<Link> links;

    ~State()
    {
        if (listener >= 0)
            close(listener);
        for (int fd : wake)
            if (fd >= 0)
                close(fd);
        if (!path.empty())
            unlink(path.c_str());
        if (!dir.empty())
            rmdir(dir.c_str());
    }

    void listen_again()
    {
        if (listener >= 0)
            return;
        unlink(path.c_str());
        int error = 0;
        listener = unix_socket(path, true, &error);
        if (listener < 0)
            g_printerr("bus proxy: cannot listen on %s: %s\n", path.c_str(), g_strerror(error));
    }

    /* Applies what the test asked for. */
    void take_requests()
    {
        char drain[64];
        while (read(wake[0], drain, sizeof drain) > 0) {
        }
        std::lock_guard<std::mutex> guard(lock);
        mode = wanted;
        for (Link &link : links)
            link.exempt = switching_now;
        if (drop_wanted)
            links.clear();
        else if (mode == Mode::DROP)
            links.remove_if([](const Link &link) { return !link.exempt; });
        drop_wanted = false;
        if (mode == Mode::REFUSE) {
            /* The socket file stays: connecting to it is refused rather than not found. */
            if (listener >= 0)
                close(listener);
            listener = -1;
        } else {
            listen_again();
        }
        applied = requested;
        applied_cond.notify_all();
    }

    void accept_one()
    {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        bool switching = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            accepted++;
            if (switch_at > 0 && accepted >= switch_at) {
                switch_at = 0;
                wanted = switch_to;
                switching = true;
            }
        }
        if (mode == Mode::DROP) {
            close(fd);
            fd = -1;
        }
        if (fd >= 0)
            link_up(fd);
        /* Before the next poll, so that no later connection meets the old mode. */
        if (switching) {
            switching_now = true;
            take_requests();
            switching_now = false;
        }
    }

    void link_up(int fd)
    {
        int error = 0;
        int bus = unix_socket(bus_path, false, &error);
        if (bus < 0) {
            g_printerr("bus proxy: cannot reach the bus at %s: %s\n", bus_path.c_str(), g_strerror(error));
            close(fd);
            return;
        }
        fcntl(bus, F_SETFL, fcntl(bus, F_GETFL) | O_NONBLOCK);
        Link &link = links.emplace_back();
        link.client = fd;
        link.bus = bus;
        link.hold = mode == Mode::AUTH_ONLY;
        link.swallow = mode == Mode::NO_HELLO;
    }

    /* Client bytes: SASL lines pass; after the BEGIN, AUTH_ONLY holds the rest. */
    static void from_client(Link &link, const char *data, size_t n)
    {
        std::string in(data, n);
        if (link.authenticating) {
            size_t before = link.sasl.size();
            link.sasl += in;
            size_t at = link.sasl.find(SASL_BEGIN);
            if (at == std::string::npos) {
                link.to_bus += in;
                return;
            }
            link.authenticating = false;
            size_t end = at + strlen(SASL_BEGIN) - before;
            link.to_bus += in.substr(0, end);
            in = in.substr(end);
            link.sasl.clear();
        }
        if (link.hold)
            link.held += in;
        else
            link.to_bus += in;
    }

    /* Bus bytes: with NO_HELLO the first message after the client's BEGIN is dropped. */
    static void from_bus(Link &link, const char *data, size_t n)
    {
        std::string in(data, n);
        while (link.swallow && !link.authenticating && !in.empty()) {
            if (link.skip > 0) {
                size_t k = std::min(link.skip, in.size());
                link.skip -= k;
                in.erase(0, k);
                if (link.skip == 0)
                    link.swallow = false;
                continue;
            }
            size_t k = std::min<size_t>(16 - link.header.size(), in.size());
            link.header += in.substr(0, k);
            in.erase(0, k);
            if (link.header.size() == 16) {
                guint32 body = read_u32(link.header, 4);
                guint32 fields = read_u32(link.header, 12);
                link.skip = ((fields + 7) & ~size_t(7)) + body;
                if (link.skip == 0)
                    link.swallow = false;
            }
        }
        link.to_client += in;
    }

    /* FALSE when the link is done with. */
    bool pump(Link &link, short client_events, short bus_events)
    {
        char buf[65536];
        if (client_events & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(link.client, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return false;
            if (n > 0)
                from_client(link, buf, size_t(n));
        }
        if (bus_events & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(link.bus, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return false;
            if (n > 0)
                from_bus(link, buf, size_t(n));
        }
        if ((bus_events & POLLOUT) && !link.to_bus.empty()) {
            ssize_t n = send(link.bus, link.to_bus.data(), link.to_bus.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (n > 0)
                link.to_bus.erase(0, size_t(n));
        }
        if ((client_events & POLLOUT) && !link.to_client.empty()) {
            ssize_t n = send(link.client, link.to_client.data(), link.to_client.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (n > 0)
                link.to_client.erase(0, size_t(n));
        }
        return true;
    }

    void run()
    {
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (quit)
                    return;
            }
            if (mode == Mode::FORWARD)
                for (Link &link : links)
                    if (link.hold) {
                        link.hold = false;
                        link.to_bus += link.held;
                        link.held.clear();
                    }
            std::vector<pollfd> fds;
            fds.push_back({wake[0], POLLIN, 0});
            fds.push_back({listener, short(listener >= 0 ? POLLIN : 0), 0});
            for (Link &link : links) {
                short c = 0, b = 0;
                if (mode != Mode::STALL || link.exempt) {
                    if (link.to_bus.size() < BUFFER_CAP && link.held.size() < BUFFER_CAP &&
                        (mode != Mode::DEAF || link.exempt))
                        c |= POLLIN;
                    if (link.to_client.size() < BUFFER_CAP)
                        b |= POLLIN;
                    if (!link.to_bus.empty())
                        b |= POLLOUT;
                    if (!link.to_client.empty())
                        c |= POLLOUT;
                }
                fds.push_back({link.client, c, 0});
                fds.push_back({link.bus, b, 0});
            }
            if (poll(fds.data(), fds.size(), mode == Mode::DEAF ? 50 : -1) < 0) {
                if (errno == EINTR)
                    continue;
                g_printerr("bus proxy: poll: %s\n", g_strerror(errno));
                return;
            }
            size_t i = 2;
            for (auto it = links.begin(); it != links.end(); i += 2) {
                /* A stalled proxy leaves even a hang-up unread, as a stopped daemon does. */
                /* Deaf, the proxy reads a client only once it hung up, so that its names go. */
                short client_events = fds[i].revents;
                if (mode == Mode::DEAF && !it->exempt && !(client_events & (POLLHUP | POLLERR)))
                    client_events &= short(~POLLIN);
                if ((mode != Mode::STALL || it->exempt) && !pump(*it, client_events, fds[i + 1].revents))
                    it = links.erase(it);
                else
                    ++it;
            }
            int most = 0;
            for (const Link &link : links) {
                int bytes = 0;
                if (mode == Mode::DEAF && !link.exempt && ioctl(link.client, FIONREAD, &bytes) == 0)
                    most = std::max(most, bytes);
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                unread = most;
            }
            if (fds[1].revents & POLLIN)
                accept_one();
            if (fds[0].revents & POLLIN)
                take_requests();
        }
    }
};

const char *bus_proxy_mode_name(BusProxy::Mode mode)
{
    switch (mode) {
    case BusProxy::Mode::FORWARD: return "forward";
    case BusProxy::Mode::STALL: return "stall";
    case BusProxy::Mode::REFUSE: return "refuse";
    case BusProxy::Mode::AUTH_ONLY: return "auth_only";
    case BusProxy::Mode::NO_HELLO: return "no_hello";
    case BusProxy::Mode::DROP: return "drop";
    case BusProxy::Mode::DEAF: return "deaf";
    }
    return "?";
}

BusProxy::BusProxy(const std::string &bus_address) : state_(std::make_unique<State>())
{
    constexpr const char PREFIX[] = "unix:path=";
    std::string path = bus_address.rfind(PREFIX, 0) == 0 ? bus_address.substr(strlen(PREFIX)) : bus_address;
    state_->bus_path = path.substr(0, path.find(','));
}

BusProxy::~BusProxy()
{
    if (state_->thread.joinable()) {
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            state_->quit = true;
        }
        (void)!write(state_->wake[1], "q", 1);
        state_->thread.join();
    }
}

bool BusProxy::start(Mode mode, GError **error)
{
    g_autofree gchar *dir = g_dir_make_tmp("mdns-sd-bus-proxy-XXXXXX", error);
    if (!dir)
        return false;
    state_->dir = dir;
    state_->path = state_->dir + "/bus";
    if (pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "pipe: %s", g_strerror(errno));
        return false;
    }
    int err = 0;
    state_->listener = unix_socket(state_->path, true, &err);
    if (state_->listener < 0) {
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "listen on %s: %s", state_->path.c_str(),
                    g_strerror(err));
        return false;
    }
    address_ = "unix:path=" + state_->path;
    state_->thread = std::thread([s = state_.get()] { s->run(); });
    set_mode(mode);
    return true;
}

void BusProxy::set_mode(Mode mode)
{
    std::unique_lock<std::mutex> guard(state_->lock);
    state_->wanted = mode;
    unsigned ticket = ++state_->requested;
    (void)!write(state_->wake[1], "m", 1);
    state_->applied_cond.wait(guard, [&] { return state_->applied >= ticket; });
}

void BusProxy::switch_after(int count, Mode mode)
{
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->switch_at = count;
    state_->switch_to = mode;
}

void BusProxy::drop_clients()
{
    std::unique_lock<std::mutex> guard(state_->lock);
    state_->drop_wanted = true;
    unsigned ticket = ++state_->requested;
    (void)!write(state_->wake[1], "d", 1);
    state_->applied_cond.wait(guard, [&] { return state_->applied >= ticket; });
}

int BusProxy::accepted() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->accepted;
}

int BusProxy::unread() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->unread;
}

} // namespace mdns_sd::test
