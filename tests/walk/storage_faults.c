/* LD_PRELOAD shim for the host: storage faults that the walk switches on and off while the host
 * runs. The file named by MDNSSD_WALK_FAULT_FILE holds the fault in force for files in the
 * directory MDNSSD_WALK_FAULT_DIR: "enospc" (writes fail, the medium is full), "eio" (syncing a
 * file fails), "dirsync" (syncing the directory fails) or "none". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void fault_in_force(char *out, size_t size)
{
    out[0] = '\0';
    const char *path = getenv("MDNSSD_WALK_FAULT_FILE");
    if (!path)
        return;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    out[n > 0 ? n : 0] = '\0';
}

/* Whether @fd is the fault directory or a file in it. */
static int in_fault_dir(int fd, int want_dir)
{
    const char *dir = getenv("MDNSSD_WALK_FAULT_DIR");
    struct stat st;
    if (!dir || fstat(fd, &st) != 0 || (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
        return 0;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0)
        return 0;
    target[n] = '\0';
    size_t len = strlen(dir);
    while (len > 1 && dir[len - 1] == '/')
        len--;
    if (want_dir)
        return (size_t)n == len && strncmp(target, dir, len) == 0;
    return (size_t)n > len && strncmp(target, dir, len) == 0 && target[len] == '/';
}

ssize_t write(int fd, const void *buf, size_t count)
{
    static ssize_t (*real)(int, const void *, size_t);
    if (!real)
        real = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    if (fd > 2) {
        char fault[16];
        fault_in_force(fault, sizeof fault);
        if (strcmp(fault, "enospc") == 0 && in_fault_dir(fd, 0)) {
            errno = ENOSPC;
            return -1;
        }
    }
    return real(fd, buf, count);
}

int fsync(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    char fault[16];
    fault_in_force(fault, sizeof fault);
    if ((strcmp(fault, "eio") == 0 && in_fault_dir(fd, 0)) || (strcmp(fault, "dirsync") == 0 && in_fault_dir(fd, 1))) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}
