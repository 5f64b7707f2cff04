#include "fake_passwd.h"

#include <errno.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace mdns_sd::test::fake_passwd {

namespace {
struct State {
    bool missing = false;
    int err = 0;
    bool any_name = true;
    std::string name;
    uid_t uid = 0;
    struct passwd entry {};
};
State &state()
{
    static State s;
    return s;
}
} // namespace

void set_user(const char *name, uid_t uid)
{
    reset();
    state().any_name = false;
    state().name = name;
    state().uid = uid;
}

void set_missing(int err)
{
    reset();
    state().missing = true;
    state().err = err;
}

void reset()
{
    state().missing = false;
    state().err = 0;
    state().any_name = true;
    state().name.clear();
    state().uid = geteuid();
}

} // namespace mdns_sd::test::fake_passwd

using namespace mdns_sd::test::fake_passwd;

extern "C" struct passwd *getpwnam(const char *name)
{
    State &s = state();
    if (s.missing) {
        errno = s.err;
        return nullptr;
    }
    if (!s.any_name && s.name != name) {
        errno = 0;
        return nullptr;
    }
    s.entry.pw_name = const_cast<char *>(name);
    s.entry.pw_uid = s.any_name ? geteuid() : s.uid;
    s.entry.pw_gid = getegid();
    s.entry.pw_dir = const_cast<char *>("/");
    s.entry.pw_shell = const_cast<char *>("/bin/false");
    s.entry.pw_passwd = const_cast<char *>("x");
    s.entry.pw_gecos = const_cast<char *>("");
    return &s.entry;
}
