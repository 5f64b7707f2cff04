/* Preload for the host that counts its live heap: bytes (usable size) and blocks in use, and the
 * number of allocations, kept in a small shared file (MDNS_SD_BENCH_HEAP_FILE) that the benchmark
 * reads while the host runs. The allocator itself is glibc's, reached through its __libc_ names. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "heap_counter.h"

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);
extern void __libc_free(void *);

/* Counts made before the shared file is mapped land here and are carried over. */
static HeapCounters early;
static HeapCounters *counters = &early;

static void account(void *p, int sign)
{
    if (!p)
        return;
    int64_t size = (int64_t)malloc_usable_size(p);
    __atomic_add_fetch(&counters->live_bytes, sign * size, __ATOMIC_RELAXED);
    __atomic_add_fetch(&counters->live_blocks, sign, __ATOMIC_RELAXED);
    if (sign > 0)
        __atomic_add_fetch(&counters->allocations, 1, __ATOMIC_RELAXED);
}

void *malloc(size_t n)
{
    void *p = __libc_malloc(n);
    account(p, 1);
    return p;
}

void *calloc(size_t n, size_t m)
{
    void *p = __libc_calloc(n, m);
    account(p, 1);
    return p;
}

void *realloc(void *old, size_t n)
{
    if (!old)
        return malloc(n);
    int64_t before = (int64_t)malloc_usable_size(old);
    void *p = __libc_realloc(old, n);
    if (p) {
        __atomic_add_fetch(&counters->live_bytes, (int64_t)malloc_usable_size(p) - before, __ATOMIC_RELAXED);
        __atomic_add_fetch(&counters->allocations, 1, __ATOMIC_RELAXED);
    } else if (n == 0) {
        __atomic_add_fetch(&counters->live_bytes, -before, __ATOMIC_RELAXED);
        __atomic_add_fetch(&counters->live_blocks, -1, __ATOMIC_RELAXED);
    }
    return p;
}

void free(void *p)
{
    account(p, -1);
    __libc_free(p);
}

void *memalign(size_t align, size_t n)
{
    void *p = __libc_memalign(align, n);
    account(p, 1);
    return p;
}

void *aligned_alloc(size_t align, size_t n)
{
    return memalign(align, n);
}

int posix_memalign(void **out, size_t align, size_t n)
{
    void *p = memalign(align, n);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

void *valloc(size_t n)
{
    return memalign((size_t)sysconf(_SC_PAGESIZE), n);
}

__attribute__((constructor)) static void map_counters(void)
{
    const char *path = getenv("MDNS_SD_BENCH_HEAP_FILE");
    if (!path)
        return;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, sizeof(HeapCounters)) != 0)
        return;
    void *shared = mmap(NULL, sizeof(HeapCounters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (shared == MAP_FAILED)
        return;
    memcpy(shared, &early, sizeof early);
    counters = shared;
}
