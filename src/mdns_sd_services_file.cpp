#include "mdns_sd_services_file.h"

#include <string.h>

#include "mdns_sd_glib.h"
#include "mdns_sd_log.h"
#include "mdns_sd_util.h"
#include "policykit_keytree.h"

namespace {

constexpr const gchar *SERVICES_FILE = MDNS_SD_RUN_DIR "/services.txt";

constexpr const gchar *PARAM_HTTP_PORT = "root.System.BoaPort";
constexpr const gchar *PARAM_POLICY = "root.System.BoaGroupPolicy.admin";
constexpr const gchar *PARAM_HTTPS_ENABLED = "root.HTTPS.Enabled";
constexpr const gchar *PARAM_HTTPS_PORT = "root.HTTPS.Port";
constexpr const gchar *PARAM_VIEWS = "root.Properties.Image.NbrOfViews";
constexpr const gchar *const KEYTREE_PARAMS[] = {PARAM_HTTP_PORT, PARAM_POLICY, PARAM_HTTPS_ENABLED, PARAM_HTTPS_PORT,
                                                  PARAM_VIEWS, nullptr};

constexpr const gchar *FALLBACK_FRIENDLYNAME = "PRODUCT_SHORTNAME - 02F1D7CD0000";
constexpr const gchar *FALLBACK_MAC = "02F1D7CD0000";
constexpr const gchar *RTSP_PATH_TXT = "path=vesk-media/media.amp?videocodec=h264";
constexpr const gchar *RTSP_SUFFIX = " H.264";

/* The file is rebuilt from the view count text on every reload; a bogus count must neither stall
 * the main loop nor flood the network with announcements. A count above this is treated like text
 * that is not a number: the one stream without channel numbers is announced, with a warning. */
constexpr guint64 MAX_RTSP_CHANNELS = 256;
constexpr guint MAX_PORT = 65535;

/* The last MAC text a real interface gave; what the file carries while none is active. */
gchar *last_known_mac = nullptr;
/* The MAC text of the text built last, and of the file written last (NULL: it carried none). */
gchar *text_mac = nullptr;
gchar *written_mac = nullptr;

/* The responder reads a line that begins with one of these as blank, so a name cannot. */
bool is_blank(gchar c)
{
    return c == ' ' || c == '\t';
}

/* The instance name the entries are announced under, with the file's escape still to add. */
struct Name {
    /* Only when the friendly name had to be replaced. */
    mdns_sd::CharPtr replacement;
    const gchar *text = nullptr;
    gsize length = 0;
};

/* The responder drops the backslash of a leading "\#", so such a name is announced as "#...";
 * leading blanks cannot be carried at all. */
const gchar *announceable(const gchar *name)
{
    while (is_blank(*name))
        name++;
    if (name[0] == '\\' && name[1] == '#')
        name++;
    return name;
}

/* The default name made from the device's identity, or the fallback when that breaks the name
 * rules or is blank as well. */
gchar *default_name()
{
    g_autofree gchar *generated = mdns_sd_util_generate_friendlyname();
    g_autoptr(GError) error = nullptr;
    if (generated && mdns_sd_util_validate_friendlyname(generated, &error) && *announceable(generated))
        return g_steal_pointer(&generated);
    return g_strdup(FALLBACK_FRIENDLYNAME);
}

void announced_name(const gchar *friendlyname, Name *name)
{
    name->text = announceable(friendlyname);
    if (*name->text == '\0') {
        name->replacement.reset(default_name());
        name->text = announceable(name->replacement.get());
        mdns_sd_log_warning("Friendly name '%s' is blank, announcing the services as '%s'", friendlyname, name->text);
    }
    name->length = strlen(name->text);
}

/* The only escape the responder knows: a name line that begins with "#" would be a comment. */
const gchar *escape_of(const Name &name)
{
    return name.text[0] == '#' ? "\\" : "";
}

/* How much of @name fits before a suffix of @suffix_length bytes within the responder's limit:
 * cut at a character boundary, without the blanks before the cut. */
int cut_length(const Name &name, gsize suffix_length)
{
    const gsize room = MDNS_SD_SERVICES_FILE_MAX_NAME - suffix_length;
    if (name.length <= room)
        return static_cast<int>(name.length);
    gsize cut = room;
    while (cut > 0 && (static_cast<guchar>(name.text[cut]) & 0xC0) == 0x80)
        cut--;
    while (cut > 0 && is_blank(name.text[cut - 1]))
        cut--;
    return static_cast<int>(cut);
}

gsize decimal_digits(guint value)
{
    gsize digits = 1;
    for (; value >= 10; value /= 10)
        digits++;
    return digits;
}

/* The responder reads the port with atol, so "80x" would be announced on 80, and an empty line or
 * one that begins with a blank ends the entry too early: only a plain decimal number is meant. */
bool parse_port(const gchar *text, guint *port)
{
    guint value = 0;
    if (*text == '\0')
        return false;
    for (const gchar *p = text; *p; p++) {
        if (!g_ascii_isdigit(*p))
            return false;
        value = value * 10 + static_cast<guint>(*p - '0');
        if (value > MAX_PORT)
            return false;
    }
    if (value == 0)
        return false;
    *port = value;
    return true;
}

/* A missing or non-string value reads as NULL. */
const gchar *lookup_param(GVariant *params, const gchar *name)
{
    const gchar *value = nullptr;
    if (!g_variant_lookup(params, name, "&s", &value))
        return nullptr;
    return value;
}

/* The port of parameter @param, or 0 with a warning when its text is not a port. */
guint lookup_port(GVariant *params, const gchar *param, const gchar *missing_warning)
{
    const gchar *text = lookup_param(params, param);
    if (text == nullptr) {
        mdns_sd_log_warning("%s", missing_warning);
        return 0;
    }
    guint port = 0;
    if (!parse_port(text, &port)) {
        /* Escaped: the value may hold line breaks. */
        g_autofree gchar *shown = g_strescape(text, nullptr);
        mdns_sd_log_warning("Invalid port '%s' in %s, leaving out the services that use it", shown, param);
        return 0;
    }
    return port;
}

void append_entry(GString *text, const Name &name, const gchar *type, guint port, const gchar *txt)
{
    g_string_append_printf(text, "%s%s\n%s\n%u\n%s%s\n", escape_of(name), name.text, type, port, txt ? txt : "",
                           txt ? "\n" : "");
}

/* The TXT line must stay one line, and a TXT string holds at most 255 bytes. */
bool fits_txt_line(const gchar *mac)
{
    constexpr gsize MAX_TXT = 255;
    if (strlen("macaddress=") + strlen(mac) > MAX_TXT)
        return false;
    for (const gchar *p = mac; *p; p++)
        if (g_ascii_iscntrl(*p))
            return false;
    return true;
}

/* The MAC text the file carries: the active interface's when it is known, else the last one a
 * real interface had (a route lost for a moment keeps it), else the fallback. Newly allocated. */
gchar *mac_to_announce(bool log)
{
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *reported = mdns_sd_util_get_mac_address(&error);
    if (reported) {
        g_auto(GStrv) pieces = g_strsplit(reported, ":", -1);
        g_autofree gchar *joined = g_strjoinv("", pieces);
        gchar *mac = g_ascii_strup(joined, -1);
        if (fits_txt_line(mac)) {
            g_free(last_known_mac);
            last_known_mac = g_strdup(mac);
            return mac;
        }
        g_free(mac);
        if (log) {
            g_autofree gchar *shown = g_strescape(reported, nullptr);
            mdns_sd_log_warning("MAC address '%s' cannot be announced, using the fallback", shown);
        }
        return g_strdup(FALLBACK_MAC);
    }
    if (error && log)
        mdns_sd_log_warning("Failed to determine MAC address: %s", error->message);
    return g_strdup(last_known_mac ? last_known_mac : FALLBACK_MAC);
}

void append_device_type_entry(GString *text, const Name &name, MdnsSdProductCategory category, guint http_port)
{
    g_autofree gchar *mac = mac_to_announce(true);
    const gchar *type = category == MDNS_SD_PRODUCT_CATEGORY_RECORDER ? "_vesk-nvr._tcp" : "_vesk-video._tcp";
    g_autofree gchar *txt = g_strdup_printf("macaddress=%s", mac);
    append_entry(text, name, type, http_port, txt);
    g_free(text_mac);
    text_mac = static_cast<gchar *>(g_steal_pointer(&mac));
}

void append_rtsp_entries(GString *text, const Name &name, GVariant *params)
{
    g_autoptr(GError) error = nullptr;
    if (!mdns_sd_util_get_rtsp_enabled(&error)) {
        if (error)
            mdns_sd_log_warning("Failed to determine RTSP state: %s", error->message);
        return;
    }
    const gchar *views = lookup_param(params, PARAM_VIEWS);
    if (views == nullptr)
        return;
    const guint32 port = mdns_sd_util_get_rtsp_port(&error);
    if (error) {
        mdns_sd_log_warning("Failed to determine RTSP port: %s", error->message);
        return;
    }
    if (port == 0 || port > MAX_PORT) {
        mdns_sd_log_warning("Invalid RTSP port %u, leaving out the RTSP services", port);
        return;
    }

    guint64 count = g_ascii_strtoull(views, nullptr, 10);
    if (count > MAX_RTSP_CHANNELS) {
        mdns_sd_log_warning("View count '%s' is out of range (at most %u), announcing one stream", views,
                            static_cast<guint>(MAX_RTSP_CHANNELS));
        count = 0;
    }
    const gsize suffix_length = strlen(RTSP_SUFFIX);
    const gchar *escape = escape_of(name);
    if (count <= 1) {
        g_string_append_printf(text, "%s%.*s%s\n_rtsp._tcp\n%u\n%s\n\n", escape, cut_length(name, suffix_length),
                               name.text, RTSP_SUFFIX, port, RTSP_PATH_TXT);
        return;
    }
    /* The channel number stays whole so that the channels keep distinct names. */
    for (guint i = 1; i <= count; i++) {
        const int kept = cut_length(name, suffix_length + 1 + decimal_digits(i));
        g_string_append_printf(text, "%s%.*s%s %u\n_rtsp._tcp\n%u\n%s&camera=%u\n\n", escape, kept, name.text,
                               RTSP_SUFFIX, i, port, RTSP_PATH_TXT, i);
    }
}

/* Each entry is formatted once, straight into @text, in the file's order. */
void append_entries(GString *text, const gchar *friendlyname, MdnsSdProductCategory category,
                    gboolean has_streamer)
{
    g_autoptr(GVariant) params = policykit_keytree_get_params(KEYTREE_PARAMS);
    /* Anything but a string-keyed dictionary cannot be looked up. */
    if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("a{s*}"))) {
        mdns_sd_log_warning("Failed to get keytree params");
        return;
    }

    const guint http_port = lookup_port(params, PARAM_HTTP_PORT, "Failed to get HTTP port");
    g_autofree gchar *policy = nullptr;
    if (!g_variant_lookup(params, PARAM_POLICY, "s", &policy))
        mdns_sd_log_warning("Failed to get HTTP/HTTPS access policy");
    if (policy)
        mdns_sd_util_ascii_strup(policy);
    const gchar *https_enabled = lookup_param(params, PARAM_HTTPS_ENABLED);
    if (https_enabled == nullptr)
        mdns_sd_log_warning("Failed to get HTTPS enabled state");

    Name name;
    announced_name(friendlyname, &name);

    if (http_port && policy && strcmp(policy, "HTTPS") != 0)
        append_entry(text, name, "_http._tcp", http_port, nullptr);
    if (https_enabled && strcmp(https_enabled, "yes") == 0 && policy && strcmp(policy, "HTTP") != 0) {
        const guint https_port = lookup_port(params, PARAM_HTTPS_PORT, "Failed to get HTTPS port");
        if (https_port)
            append_entry(text, name, "_https._tcp", https_port, nullptr);
    }
    if (category != MDNS_SD_PRODUCT_CATEGORY_UNKNOWN && http_port)
        append_device_type_entry(text, name, category, http_port);
    if (has_streamer)
        append_rtsp_entries(text, name, params);
}

} // namespace

gchar *services_file_text(const gchar *friendlyname, MdnsSdProductCategory category, gboolean has_streamer)
{
    g_autoptr(GString) text = g_string_new(nullptr);
    g_clear_pointer(&text_mac, g_free);
    if (friendlyname == nullptr)
        mdns_sd_log_error("Failed to get friendlyname");
    else
        append_entries(text, friendlyname, category, has_streamer);
    return g_string_free(static_cast<GString *>(g_steal_pointer(&text)), FALSE);
}

gboolean write_services_file(const gchar *friendlyname, MdnsSdProductCategory category, gboolean has_streamer)
{
    g_autofree gchar *text = services_file_text(friendlyname, category, has_streamer);

    /* GLib writes a temporary file and renames it over the old one, so the responder never reads a
     * half-written file and a failed write leaves the previous one. */
    g_autoptr(GError) error = nullptr;
    if (!g_file_set_contents(SERVICES_FILE, text, -1, &error)) {
        mdns_sd_log_error("Failed to write services file '%s': %s", SERVICES_FILE, error->message);
        return FALSE;
    }
    g_free(written_mac);
    written_mac = static_cast<gchar *>(g_steal_pointer(&text_mac));
    return TRUE;
}

gboolean services_file_mac_outdated(void)
{
    if (written_mac == nullptr)
        return FALSE;
    g_autofree gchar *mac = mac_to_announce(false);
    return strcmp(mac, written_mac) != 0;
}

void services_file_forget(void)
{
    g_clear_pointer(&last_known_mac, g_free);
    g_clear_pointer(&text_mac, g_free);
    g_clear_pointer(&written_mac, g_free);
}
