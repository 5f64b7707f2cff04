#include "mdns_sd_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <utility>

#include "mdns_sd_log.h"
#include "mdns_sd_services_file.h"
#include "mdns_sd_storage.h"
#include "mdns_sd_util.h"

namespace {

constexpr const gchar *RUN_DIR = MDNS_SD_RUN_DIR;
constexpr const gchar *OWNER_USER = MDNS_SD_OWNER_USER;
constexpr mode_t RUN_DIR_MODE = 0755;

constexpr const gchar *RESPONDER_MDNSD = "mdnsd";
constexpr const gchar *RESPONDER_POSIX = "mdns-responder-posix";
/* Started and reloaded in this order, stopped in the reverse one. */
constexpr const gchar *RESPONDER_SERVICES[] = {RESPONDER_MDNSD, RESPONDER_POSIX};
constexpr const gchar *RESPONDER_STOP_ORDER[] = {RESPONDER_POSIX, RESPONDER_MDNSD};
constexpr const gchar *FALLBACK_FRIENDLYNAME = "PRODUCT_SHORTNAME - 02F1D7CD0000";
constexpr const gchar *ENABLED_YES = "yes";
constexpr const gchar *ENABLED_NO = "no";

GList *listeners = nullptr;
gboolean waiting_for_streamer = FALSE;
gboolean streamer_present = FALSE;
MdnsSdProductCategory product_category = MDNS_SD_PRODUCT_CATEGORY_UNKNOWN;

/* A start, stop or reload that service control did not carry out is asked again by the next
 * reload and when service control comes back to the bus, so that the responder ends up as the
 * setting says and announces what the services file holds. */
enum class ResponderDue { NOTHING, START, STOP, RELOAD };
ResponderDue responder_due = ResponderDue::NOTHING;
/* The service manager ignores a start of a unit that runs, and the responder may still run from
 * an earlier life of the plug-in: the start that ends the streamer wait is followed by a reload,
 * so that the responder reads the file written now. Kept until that start is carried out. */
gboolean reload_after_start = FALSE;
/* From set-up to teardown; a reload before set-up starts no watch. */
gboolean watching_service_control = FALSE;

const gchar *message_of(const GError *error)
{
    return error ? error->message : "unknown error";
}

/* Asks service control to @verb each responder service in @order; a failure is logged and the
 * next one is still asked. Returns whether every one was done. */
gboolean control_responder(const gchar *const (&order)[2], gboolean (*action)(const gchar *, GError **),
                           const char *verb)
{
    gboolean all_done = TRUE;
    for (const gchar *service : order) {
        g_autoptr(GError) error = nullptr;
        if (!action(service, &error)) {
            mdns_sd_log_error("Failed to %s service '%s': %s", verb, service, message_of(error));
            all_done = FALSE;
        }
    }
    return all_done;
}

void ask_reload()
{
    const gboolean reloaded = control_responder(RESPONDER_SERVICES, mdns_sd_util_service_reload, "reload");
    responder_due = reloaded ? ResponderDue::NOTHING : ResponderDue::RELOAD;
}

void start_responder()
{
    if (waiting_for_streamer)
        return;
    write_services_file(mdns_sd_manager_get_friendlyname(), product_category, streamer_present);
    const gboolean started = control_responder(RESPONDER_SERVICES, mdns_sd_util_service_start, "start");
    responder_due = started ? ResponderDue::NOTHING : ResponderDue::START;
    if (started && std::exchange(reload_after_start, FALSE))
        ask_reload();
}

void stop_responder()
{
    reload_after_start = FALSE;
    const gboolean stopped = control_responder(RESPONDER_STOP_ORDER, mdns_sd_util_service_stop, "stop");
    responder_due = stopped ? ResponderDue::NOTHING : ResponderDue::STOP;
}

void ask_product_category()
{
    g_autoptr(GError) error = nullptr;
    product_category = mdns_sd_util_get_product_category(&error);
    if (product_category == MDNS_SD_PRODUCT_CATEGORY_UNKNOWN)
        mdns_sd_log_error("Unknown product category: %s", message_of(error));
}

void on_service_control_back()
{
    if (responder_due != ResponderDue::NOTHING)
        mdns_sd_manager_reload();
}

/* Kept up across a closed bus connection by renewing it from every reload. */
void watch_service_control()
{
    g_autoptr(GError) error = nullptr;
    if (!mdns_sd_util_watch_service_control(on_service_control_back, &error))
        mdns_sd_log_error("Failed to watch service control: %s", message_of(error));
}

void notify_listeners(MdnsSdProperty id)
{
    GList *changed = g_list_append(nullptr, GINT_TO_POINTER(id));
    /* Copied, so that a listener may unregister itself while being called. */
    GList *snapshot = g_list_copy(listeners);
    for (GList *l = snapshot; l; l = l->next)
        reinterpret_cast<MdnsSdPropertiesChangedCb>(l->data)(changed);
    g_list_free(snapshot);
    g_list_free(changed);
}

void on_streamer_ready(const GError *error)
{
    waiting_for_streamer = FALSE;
    if (error)
        mdns_sd_log_error("Failed to wait for Streamer: %s", error->message);
    if (mdns_sd_manager_get_enabled()) {
        reload_after_start = TRUE;
        start_responder();
    } else if (responder_due == ResponderDue::STOP) {
        stop_responder();
    }
}

void settle_friendlyname()
{
    g_autoptr(GError) error = nullptr;
    const gchar *stored = mdns_sd_storage_get_value(MDNS_SD_PROPERTY_FRIENDLYNAME);
    /* The fallback was stored when the device's identity could not be had (or was unusable);
     * it names no device, so it is replaced as soon as a name can be generated. */
    if (stored && *stored && strcmp(stored, FALLBACK_FRIENDLYNAME) != 0) {
        if (mdns_sd_util_validate_friendlyname(stored, &error)) {
            /* The storage may free the old value when storing, so it gets its own copy. */
            g_autofree gchar *copy = g_strdup(stored);
            mdns_sd_storage_store_value(MDNS_SD_PROPERTY_FRIENDLYNAME, copy);
            return;
        }
    } else {
        g_autofree gchar *generated = mdns_sd_util_generate_friendlyname();
        if (generated && mdns_sd_util_validate_friendlyname(generated, &error)) {
            mdns_sd_storage_store_value(MDNS_SD_PROPERTY_FRIENDLYNAME, generated);
            return;
        }
    }
    mdns_sd_log_error("Failed to generate default friendly name: %s", message_of(error));
    mdns_sd_storage_store_value(MDNS_SD_PROPERTY_FRIENDLYNAME, FALLBACK_FRIENDLYNAME);
}

/* The mode is given to the new directory itself, by descriptor: mkdir's mode passes through the
 * host's umask, and the next set-up refuses anything but the exact mode. */
struct OwnedFd {
    int fd;
    ~OwnedFd()
    {
        if (fd >= 0)
            close(fd);
    }
};

gboolean set_new_run_dir_mode()
{
    const OwnedFd dir{open(RUN_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dir.fd < 0 || fchmod(dir.fd, RUN_DIR_MODE) != 0) {
        mdns_sd_log_error("Failed to set the mode of directory '%s': %s", RUN_DIR, g_strerror(errno));
        return FALSE;
    }
    return TRUE;
}

gboolean prepare_run_dir()
{
    errno = 0;
    struct passwd *owner = getpwnam(OWNER_USER);
    if (owner == nullptr) {
        if (errno == 0)
            mdns_sd_log_error("Unknown services file owner '%s'", OWNER_USER);
        else
            mdns_sd_log_error("Error getting services file owner info: %s", g_strerror(errno));
        return FALSE;
    }
    const uid_t owner_uid = owner->pw_uid;

    errno = 0;
    if (mkdir(RUN_DIR, RUN_DIR_MODE) == 0)
        return set_new_run_dir_mode();
    if (errno != EEXIST) {
        mdns_sd_log_error("Failed to create directory '%s': %s", RUN_DIR, g_strerror(errno));
        return FALSE;
    }
    struct stat st;
    if (lstat(RUN_DIR, &st) != 0) {
        mdns_sd_log_error("Failed to get file info for '%s': %s", RUN_DIR, g_strerror(errno));
        return FALSE;
    }
    if (!S_ISDIR(st.st_mode)) {
        mdns_sd_log_error("File '%s' is not a directory!", RUN_DIR);
        return FALSE;
    }
    if (st.st_uid != owner_uid) {
        mdns_sd_log_error("Directory '%s' has wrong uid (%u, should be %u)", RUN_DIR, static_cast<guint>(st.st_uid),
                          static_cast<guint>(owner_uid));
        return FALSE;
    }
    if ((st.st_mode & 0777) != RUN_DIR_MODE) {
        mdns_sd_log_error("Directory '%s' has wrong mode (%o)", RUN_DIR, static_cast<guint>(st.st_mode & 0777));
        return FALSE;
    }
    return TRUE;
}

} // namespace

gboolean mdns_sd_manager_setup(void)
{
    /* Whatever wait is still out belongs to an earlier life of the manager. */
    mdns_sd_util_cancel_streamer_wait();

    settle_friendlyname();
    if (!prepare_run_dir())
        return FALSE;

    g_autoptr(GError) error = nullptr;
    streamer_present = mdns_sd_util_product_has_streamer(&error);
    if (error) {
        mdns_sd_log_error("Failed to check for Streamer: %s", error->message);
        g_clear_error(&error);
        streamer_present = FALSE;
    }
    waiting_for_streamer = streamer_present;
    if (streamer_present)
        mdns_sd_util_wait_for_streamer(on_streamer_ready);

    ask_product_category();

    responder_due = ResponderDue::NOTHING;
    reload_after_start = FALSE;
    watching_service_control = TRUE;
    watch_service_control();
    if (mdns_sd_manager_get_enabled())
        start_responder();
    else
        stop_responder();
    return TRUE;
}

void mdns_sd_manager_teardown(void)
{
    g_clear_pointer(&listeners, g_list_free);
    services_file_forget();
    mdns_sd_util_cancel_streamer_wait();
    waiting_for_streamer = FALSE;
    watching_service_control = FALSE;
    mdns_sd_util_unwatch_service_control();
}

gboolean mdns_sd_manager_get_enabled(void)
{
    return g_strcmp0(mdns_sd_storage_get_value(MDNS_SD_PROPERTY_ENABLED), ENABLED_YES) == 0;
}

const gchar *mdns_sd_manager_get_friendlyname(void)
{
    return mdns_sd_storage_get_value(MDNS_SD_PROPERTY_FRIENDLYNAME);
}

gboolean mdns_sd_manager_set_enabled(gboolean enabled, GError **error)
{
    const gboolean wanted = enabled ? TRUE : FALSE;
    if (wanted == mdns_sd_manager_get_enabled())
        return TRUE;
    /* Only a stored change is acted on: the responder follows what the next start will read. */
    if (!mdns_sd_storage_save_value(MDNS_SD_PROPERTY_ENABLED, wanted ? ENABLED_YES : ENABLED_NO, error))
        return FALSE;
    if (wanted)
        start_responder();
    else
        stop_responder();
    notify_listeners(MDNS_SD_PROPERTY_ENABLED);
    return TRUE;
}

gboolean mdns_sd_manager_set_friendlyname(const gchar *friendlyname, GError **error)
{
    mdns_sd_assert_nonnull(friendlyname);
    if (!mdns_sd_util_validate_friendlyname(friendlyname, error))
        return FALSE;
    if (g_strcmp0(friendlyname, mdns_sd_manager_get_friendlyname()) == 0)
        return TRUE;
    if (!mdns_sd_storage_save_value(MDNS_SD_PROPERTY_FRIENDLYNAME, friendlyname, error))
        return FALSE;
    mdns_sd_manager_reload();
    notify_listeners(MDNS_SD_PROPERTY_FRIENDLYNAME);
    return TRUE;
}

void mdns_sd_manager_reload(void)
{
    if (waiting_for_streamer)
        return;
    if (watching_service_control)
        watch_service_control();
    if (!mdns_sd_manager_get_enabled()) {
        if (responder_due == ResponderDue::STOP)
            stop_responder();
        return;
    }
    /* Unknown when the device information service was not there yet. */
    if (product_category == MDNS_SD_PRODUCT_CATEGORY_UNKNOWN)
        ask_product_category();
    if (responder_due == ResponderDue::START) {
        start_responder();
        return;
    }
    write_services_file(mdns_sd_manager_get_friendlyname(), product_category, streamer_present);
    ask_reload();
}

gboolean mdns_sd_manager_mac_outdated(void)
{
    return services_file_mac_outdated();
}

void mdns_sd_manager_register_properties_changed_callback(MdnsSdPropertiesChangedCb cb)
{
    mdns_sd_assert_nonnull(cb);
    listeners = g_list_append(listeners, reinterpret_cast<gpointer>(cb));
}

void mdns_sd_manager_unregister_properties_changed_callback(MdnsSdPropertiesChangedCb cb)
{
    mdns_sd_assert_nonnull(cb);
    listeners = g_list_remove_all(listeners, reinterpret_cast<gpointer>(cb));
}
