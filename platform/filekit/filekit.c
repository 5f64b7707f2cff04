/* Stand-in for the device's file utility library: atomic, durable file replacement. */
#include "filekit.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define FILEKIT_EXPORT __attribute__((visibility("default")))

static gboolean set_errno_error(GError **error, int err, const gchar *what, const gchar *path)
{
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(err), "Failed to %s '%s': %s", what, path,
                g_strerror(err));
    return FALSE;
}

static gboolean write_all(int fd, const gchar *data, gsize length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return FALSE;
        }
        data += n;
        length -= (gsize)n;
    }
    return TRUE;
}

/* The owner the file must keep so that it still passes the owner check at the next start. */
static void pick_owner(const gchar *path, const gchar *dir, uid_t *uid, gid_t *gid)
{
    struct stat st;
    if (lstat(path, &st) == 0 || stat(dir, &st) == 0) {
        *uid = st.st_uid;
        *gid = st.st_gid;
    } else {
        *uid = (uid_t)-1;
        *gid = (gid_t)-1;
    }
}

/* A writer killed between creating its temporary file and the rename leaves that file behind;
 * the first write of the same path in a process removes such leftovers, so they cannot fill the
 * partition. Later writes of this process leave none (they remove their own on failure), so
 * scanning the directory again would find nothing. */
static GHashTable *cleaned_paths; /* paths whose leftovers were removed, owned keys */
G_LOCK_DEFINE_STATIC(cleaned_paths);

static gboolean first_write_of(const gchar *path)
{
    G_LOCK(cleaned_paths);
    if (!cleaned_paths)
        cleaned_paths = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    gboolean first = g_hash_table_add(cleaned_paths, g_strdup(path));
    G_UNLOCK(cleaned_paths);
    return first;
}

/* The library may be unloaded with the plug-in that uses it. */
__attribute__((destructor)) static void forget_cleaned_paths(void)
{
    g_clear_pointer(&cleaned_paths, g_hash_table_destroy);
}

static void remove_stale_temporaries(const gchar *dir, const gchar *base)
{
    g_autofree gchar *prefix = g_strdup_printf(".%s.", base);
    gsize want = strlen(prefix) + 6; /* the XXXXXX of the template */
    DIR *d = opendir(dir);
    if (!d)
        return;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (strlen(e->d_name) == want && g_str_has_prefix(e->d_name, prefix))
            (void)unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

FILEKIT_EXPORT gboolean filekit_set_file_contents_with_sync(const gchar *path, const gchar *contents,
                                                            gssize length, GError **error)
{
    g_return_val_if_fail(path != NULL, FALSE);
    g_return_val_if_fail(contents != NULL || length == 0, FALSE);

    gsize len = length < 0 ? strlen(contents) : (gsize)length;
    g_autofree gchar *dir = g_path_get_dirname(path);
    g_autofree gchar *base = g_path_get_basename(path);
    g_autofree gchar *tmp = g_strdup_printf("%s/.%s.XXXXXX", dir, base);

    uid_t uid;
    gid_t gid;
    pick_owner(path, dir, &uid, &gid);
    if (first_write_of(path))
        remove_stale_temporaries(dir, base);

    int fd = g_mkstemp_full(tmp, O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return set_errno_error(error, errno, "create temporary file for", path);

    /* The new file is the writer's, with the umask applied: change only what differs. */
    int err = 0;
    const gchar *what = NULL;
    struct stat created;
    if (fstat(fd, &created) != 0) {
        err = errno;
        what = "inspect";
    } else if ((created.st_mode & 07777) != 0644 && fchmod(fd, 0644) != 0) {
        err = errno;
        what = "set mode of";
    } else if (uid != (uid_t)-1 && uid != created.st_uid && fchown(fd, uid, gid) != 0) {
        err = errno;
        what = "set owner of";
    } else if (!write_all(fd, contents, len)) {
        err = errno;
        what = "write";
    } else if (fsync(fd) != 0) {
        err = errno;
        what = "sync";
    }
    /* The group only matters to readers: keep it when we may, go on when we may not. */
    if (!what && uid == created.st_uid && gid != created.st_gid)
        (void)fchown(fd, (uid_t)-1, gid);
    if (close(fd) != 0 && !what) {
        err = errno;
        what = "close";
    }
    if (!what && rename(tmp, path) != 0) {
        err = errno;
        what = "replace";
    }
    if (what) {
        g_unlink(tmp);
        return set_errno_error(error, err, what, path);
    }

    /* The rename is durable only once the directory entry is on the medium too. A sync that
     * fails now cannot undo the rename: every reader, the next start included, already sees
     * the new file, so the write counts and the doubt is logged. Failing here would make the
     * caller believe the old contents are still in place. */
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || fsync(dfd) != 0) {
        err = errno;
        g_log("filekit", G_LOG_LEVEL_WARNING, "Replaced '%s', but failed to sync its directory: %s", path,
              g_strerror(err));
    }
    if (dfd >= 0)
        close(dfd);
    return TRUE;
}
