#include "mdns_sd_storage.h"

#include <errno.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>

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

void write_config_file()
{
    g_autoptr(GString) text = g_string_new(nullptr);
    for (const Parameter *p = parameters; p->id != 0; p++)
        g_string_append_printf(text, "%s=%s\n", p->name, effective_value(p));

    g_autoptr(GError) error = nullptr;
    if (!filekit_set_file_contents_with_sync(CONFIG_FILE, text->str, -1, &error))
        mdns_sd_log_error("Failed to store config file: %s", error->message);
}

} // namespace

gboolean mdns_sd_storage_setup(void)
{
    uid_t uid = 0;
    if (!lookup_owner(&uid) || !check_config_dir(uid))
        return FALSE;

    struct stat st;
    errno = 0;
    if (lstat(CONFIG_FILE, &st) != 0) {
        if (errno == ENOENT) {
            mdns_sd_log_info("No config file found, using default values");
            storage_ready = TRUE;
            return TRUE;
        }
        mdns_sd_log_error("Failed to get owner status for %s: %s", CONFIG_FILE, strerror(errno));
        return FALSE;
    }
    if (!check_config_file(st, uid))
        return FALSE;

    storage_ready = TRUE;

    g_autofree gchar *text = nullptr;
    g_autoptr(GError) error = nullptr;
    if (!g_file_get_contents(CONFIG_FILE, &text, nullptr, &error)) {
        mdns_sd_log_error("Failed to read config file: %s", error->message);
        return TRUE;
    }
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

    g_free(p->value);
    p->value = strcmp(value, p->default_value) == 0 ? nullptr : g_strdup(value);

    if (!storage_ready)
        return;
    write_config_file();
}
