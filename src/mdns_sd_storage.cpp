#include "mdns_sd_storage.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "filekit.h"
#include "mdns_sd_log.h"

namespace {

constexpr const char *CONFIG_DIR = MDNS_SD_CONFIG_DIR;
constexpr const char *CONFIG_FILE = MDNS_SD_CONFIG_DIR "/mdnssd.conf";
constexpr const char *CONFIG_OWNER = MDNS_SD_OWNER_USER;
constexpr off_t CONFIG_FILE_MAX_SIZE = 10000;

struct Parameter {
    MdnsSdProperty id; /* 0 ends the table */
    gchar *value;      /* NULL: the default applies */
    const char *name;
    const char *default_value;
};

/* Plain data: the library is dlopen'ed, so no constructors or destructors at file level. */
Parameter parameters[] = {
    {MDNS_SD_PROPERTY_ENABLED, nullptr, "Enabled", "yes"},
    {MDNS_SD_PROPERTY_FRIENDLYNAME, nullptr, "FriendlyName", ""},
    {static_cast<MdnsSdProperty>(0), nullptr, nullptr, nullptr},
};

gboolean storage_ready = FALSE;

Parameter *find_parameter_by_id(MdnsSdProperty id)
{
    for (Parameter *p = parameters; p->id != 0; p++)
        if (p->id == id)
            return p;
    return nullptr;
}

Parameter *find_parameter_by_name(const gchar *name)
{
    for (Parameter *p = parameters; p->id != 0; p++)
        if (g_strcmp0(p->name, name) == 0)
            return p;
    return nullptr;
}

const gchar *effective_value(const Parameter *p)
{
    return p->value ? p->value : p->default_value;
}

gboolean lookup_owner(uid_t *uid)
{
    errno = 0;
    struct passwd *pw = getpwnam(CONFIG_OWNER);
    if (!pw) {
        if (errno == 0)
            mdns_sd_log_error("Unknown config file owner '%s'", CONFIG_OWNER);
        else
            mdns_sd_log_error("Error getting config file owner info: %s", strerror(errno));
        return FALSE;
    }
    *uid = pw->pw_uid;
    return TRUE;
}

gboolean check_config_dir(uid_t uid)
{
    struct stat st;
    errno = 0;
    if (lstat(CONFIG_DIR, &st) != 0) {
        mdns_sd_log_error("Failed to get file information for %s: %s", CONFIG_DIR, strerror(errno));
        return FALSE;
    }
    if (!S_ISDIR(st.st_mode)) {
        mdns_sd_log_error("Path %s is not a directory!", CONFIG_DIR);
        return FALSE;
    }
    if (st.st_uid != uid) {
        mdns_sd_log_error("Config directory %s has wrong uid (%d, should be %d)!", CONFIG_DIR,
                          static_cast<int>(st.st_uid), static_cast<int>(uid));
        return FALSE;
    }
    if ((st.st_mode & 0777) != 0755) {
        mdns_sd_log_error("Config directory %s has wrong mode (%o)!", CONFIG_DIR,
                          static_cast<unsigned>(st.st_mode & 0777));
        return FALSE;
    }
    return TRUE;
}

gboolean check_config_file(const struct stat &st, uid_t uid)
{
    if (!S_ISREG(st.st_mode)) {
        mdns_sd_log_error("Config file %s is not a regular file!", CONFIG_FILE);
        return FALSE;
    }
    if (st.st_uid != uid) {
        mdns_sd_log_error("Config file %s has wrong uid (%d, should be %d)!", CONFIG_FILE,
                          static_cast<int>(st.st_uid), static_cast<int>(uid));
        return FALSE;
    }
    if ((st.st_mode & 0777) != 0644) {
        mdns_sd_log_error("Config file %s has wrong mode (%o)!", CONFIG_FILE,
                          static_cast<unsigned>(st.st_mode & 0777));
        return FALSE;
    }
    if (st.st_size > CONFIG_FILE_MAX_SIZE) {
        mdns_sd_log_error("Config file %s is larger than allowed: %jd", CONFIG_FILE,
                          static_cast<intmax_t>(st.st_size));
        return FALSE;
    }
    return TRUE;
}

void parse_config(const gchar *text)
{
    g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
    for (gchar **line = lines; *line; line++) {
        if (**line == '\0')
            continue;
        g_auto(GStrv) parts = g_strsplit(*line, "=", 2);
        if (g_strv_length(parts) != 2) {
            mdns_sd_log_warning("Config line with no value (%s)!", *line);
            continue;
        }
        Parameter *p = find_parameter_by_name(parts[0]);
        if (!p)
            continue;
        g_free(p->value);
        p->value = g_strdup(parts[1]);
    }
}

/* The file text with @changed (when not NULL) holding @value instead of its current value. */
GString *config_text(const Parameter *changed, const gchar *value)
{
    GString *text = g_string_new(nullptr);
    for (const Parameter *p = parameters; p->id != 0; p++)
        g_string_append_printf(text, "%s=%s\n", p->name, p == changed ? value : effective_value(p));
    return text;
}

gboolean write_config_file(const Parameter *changed, const gchar *value, GError **error)
{
    g_autoptr(GString) text = config_text(changed, value);
    g_autoptr(GError) write_error = nullptr;
    if (!filekit_set_file_contents_with_sync(CONFIG_FILE, text->str, -1, &write_error)) {
        /* A writer that fails after its rename has still replaced the file, and the next start
         * reads it: then the write counts, so that the reply and the memory agree with it. */
        g_autofree gchar *now = nullptr;
        if (g_file_get_contents(CONFIG_FILE, &now, nullptr, nullptr) && g_strcmp0(now, text->str) == 0) {
            mdns_sd_log_warning("Config file stored, but the writer reported: %s", write_error->message);
            return TRUE;
        }
        mdns_sd_log_error("Failed to store config file: %s", write_error->message);
        g_set_error(error, G_FILE_ERROR, write_error->domain == G_FILE_ERROR ? write_error->code : G_FILE_ERROR_FAILED,
                    "Failed to store config file: %s", write_error->message);
        return FALSE;
    }
    return TRUE;
}

void set_in_memory(Parameter *p, const gchar *value)
{
    g_free(p->value);
    p->value = strcmp(value, p->default_value) == 0 ? nullptr : g_strdup(value);
}

/* Opens the file once without following a link, so that the checks and the read see the same
 * file. FALSE when set-up must fail; TRUE with *fd -1 when there is no file or it cannot be
 * read (logged). */
gboolean open_config_file(uid_t uid, int *fd)
{
    *fd = -1;
    errno = 0;
    /* Non-blocking: a FIFO in the file's place must not stall the open; fstat refuses it. */
    int opened = open(CONFIG_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (opened < 0) {
        const int open_errno = errno;
        if (open_errno == ENOENT) {
            mdns_sd_log_info("No config file found, using default values");
            return TRUE;
        }
        if (open_errno == ELOOP) {
            mdns_sd_log_error("Config file %s is not a regular file!", CONFIG_FILE);
            return FALSE;
        }
        /* Present but not openable: the checks still decide, by what the path shows. */
        struct stat st;
        if (lstat(CONFIG_FILE, &st) != 0) {
            mdns_sd_log_error("Failed to get owner status for %s: %s", CONFIG_FILE, strerror(errno));
            return FALSE;
        }
        if (!check_config_file(st, uid))
            return FALSE;
        mdns_sd_log_error("Failed to read config file: Failed to open file “%s”: %s", CONFIG_FILE,
                          strerror(open_errno));
        return TRUE;
    }
    struct stat st;
    if (fstat(opened, &st) != 0) {
        mdns_sd_log_error("Failed to get owner status for %s: %s", CONFIG_FILE, strerror(errno));
        close(opened);
        return FALSE;
    }
    if (!check_config_file(st, uid)) {
        close(opened);
        return FALSE;
    }
    *fd = opened;
    return TRUE;
}

/* Reads at most the allowed size: the file may have grown since it was checked. NULL (logged)
 * when a read fails. */
gchar *read_config_file(int fd)
{
    g_autofree gchar *text = static_cast<gchar *>(g_malloc(CONFIG_FILE_MAX_SIZE + 1));
    gsize length = 0;
    while (length < static_cast<gsize>(CONFIG_FILE_MAX_SIZE)) {
        ssize_t n = read(fd, text + length, static_cast<gsize>(CONFIG_FILE_MAX_SIZE) - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            mdns_sd_log_error("Failed to read config file: Failed to read from file “%s”: %s", CONFIG_FILE,
                              strerror(errno));
            return nullptr;
        }
        if (n == 0)
            break;
        length += static_cast<gsize>(n);
    }
    text[length] = '\0';
    return static_cast<gchar *>(g_steal_pointer(&text));
}

} // namespace

gboolean mdns_sd_storage_setup(void)
{
    uid_t uid = 0;
    if (!lookup_owner(&uid) || !check_config_dir(uid))
        return FALSE;

    int fd = -1;
    if (!open_config_file(uid, &fd))
        return FALSE;
    storage_ready = TRUE;
    if (fd < 0)
        return TRUE;

    g_autofree gchar *text = read_config_file(fd);
    close(fd);
    if (!text)
        return TRUE;
    /* The text ends at its first zero byte: g_strsplit() stops there. */
    parse_config(text);
    return TRUE;
}

void mdns_sd_storage_teardown(void)
{
    for (Parameter *p = parameters; p->id != 0; p++)
        g_clear_pointer(&p->value, g_free);
    /* Nothing may be written with the other settings at their defaults after this. */
    storage_ready = FALSE;
}

const gchar *mdns_sd_storage_get_value(MdnsSdProperty id)
{
    const Parameter *p = find_parameter_by_id(id);
    if (!p) {
        mdns_sd_log_error("Tried to get value for unknown property (%d)", static_cast<int>(id));
        return nullptr;
    }
    return effective_value(p);
}

void mdns_sd_storage_store_value(MdnsSdProperty id, const gchar *value)
{
    mdns_sd_assert_nonnull(value);

    Parameter *p = find_parameter_by_id(id);
    if (!p) {
        mdns_sd_log_error("Failed to store value for unknown id: %d", static_cast<int>(id));
        return;
    }
    if (strcmp(value, effective_value(p)) == 0)
        return;

    set_in_memory(p, value);
    if (!storage_ready)
        return;
    write_config_file(nullptr, nullptr, nullptr);
}

gboolean mdns_sd_storage_save_value(MdnsSdProperty id, const gchar *value, GError **error)
{
    mdns_sd_assert_nonnull(value);

    Parameter *p = find_parameter_by_id(id);
    if (!p) {
        mdns_sd_log_error("Failed to store value for unknown id: %d", static_cast<int>(id));
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "Failed to store value for unknown id: %d",
                    static_cast<int>(id));
        return FALSE;
    }
    if (strcmp(value, effective_value(p)) == 0)
        return TRUE;
    if (!storage_ready) {
        mdns_sd_log_error("Failed to store config file: the settings are not loaded");
        g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                            "Failed to store config file: the settings are not loaded");
        return FALSE;
    }
    /* The file first: a value that could not be stored is not taken on. */
    if (!write_config_file(p, value, error))
        return FALSE;
    set_in_memory(p, value);
    return TRUE;
}
