#include "directory_sync.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>

namespace mdns_sd::test {

bool fail_directory_sync = false;

} // namespace mdns_sd::test

extern "C" int fsync(int fd)
{
    struct stat st;
    if (mdns_sd::test::fail_directory_sync && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    using Fn = int (*)(int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}
