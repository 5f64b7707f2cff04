/* Makes GLib's GMutex visible to ThreadSanitizer. On Linux GMutex and GCond are futexes that
 * ThreadSanitizer cannot see, so every access ordered by one would be reported as a race.
 * Linked into the programs of a ThreadSanitizer build, these definitions take the place of
 * GLib's for every caller outside libglib itself (GIO, GObject, the plug-in, the tests), call
 * GLib's own and tell ThreadSanitizer that the mutex was acquired or released. Locks GLib takes
 * inside libglib (a main context's own) stay unseen: what they order is reported with GLib's
 * frames only and listed in tests/tsan/glib.supp. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <glib.h>
#include <sanitizer/tsan_interface.h>

#include <stdlib.h>

/* GSlice hands blocks from thread to thread under libglib's own locks, which nothing here
 * reaches: malloc, which ThreadSanitizer follows, does the job instead. Set before GLib's first
 * allocation, and inherited by every program a test starts. */
__attribute__((constructor(101))) static void slices_from_malloc(void)
{
    setenv("G_SLICE", "always-malloc", 1);
}

typedef void (*MutexFunc)(GMutex *);
typedef gboolean (*TryFunc)(GMutex *);
typedef void (*WaitFunc)(GCond *, GMutex *);
typedef gboolean (*WaitUntilFunc)(GCond *, GMutex *, gint64);

/* Looked up at first use: library constructors lock before the program's own run. */
#define REAL(name, type) \
    static type resolved = NULL; \
    type real = __atomic_load_n(&resolved, __ATOMIC_ACQUIRE); \
    if (!real) { \
        real = (type)dlsym(RTLD_NEXT, name); \
        __atomic_store_n(&resolved, real, __ATOMIC_RELEASE); \
    }

void g_mutex_lock(GMutex *mutex)
{
    REAL("g_mutex_lock", MutexFunc);
    real(mutex);
    __tsan_acquire(mutex);
}

gboolean g_mutex_trylock(GMutex *mutex)
{
    REAL("g_mutex_trylock", TryFunc);
    gboolean locked = real(mutex);
    if (locked)
        __tsan_acquire(mutex);
    return locked;
}

void g_mutex_unlock(GMutex *mutex)
{
    REAL("g_mutex_unlock", MutexFunc);
    __tsan_release(mutex);
    real(mutex);
}

void g_cond_wait(GCond *cond, GMutex *mutex)
{
    REAL("g_cond_wait", WaitFunc);
    __tsan_release(mutex);
    real(cond, mutex);
    __tsan_acquire(mutex);
}

gboolean g_cond_wait_until(GCond *cond, GMutex *mutex, gint64 end_time)
{
    REAL("g_cond_wait_until", WaitUntilFunc);
    __tsan_release(mutex);
    gboolean signalled = real(cond, mutex, end_time);
    __tsan_acquire(mutex);
    return signalled;
}
