/* Arbitrary device facts: a friendly name that passes the name rules, a generated default name,
 * the legacy parameter texts, the product category, the view count and the RTSP state and port.
 * The services file must read back, with the responder's rules, as exactly the entries meant:
 * never refused, same count, order, names, types, ports and TXT strings.
 *
 * Input: two flag bytes (bits 0-2 category modulo 5, bit 3 streaming service, bit 4 RTSP enabled,
 * bits 5-9 which of the five parameters are present), four bytes of RTSP port (little endian),
 * then zero-separated texts: friendly name, generated name, HTTP port, access policy, HTTPS
 * enabled, HTTPS port, view count, MAC address (none when empty). */
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_util.h"
#include "mdns_sd_services_file.h"
#include "policykit_keytree.h"
#include "services_reader.h"

using namespace mdns_sd::test;

namespace {

constexpr const char *PARAM_NAMES[] = {"root.System.BoaPort", "root.System.BoaGroupPolicy.admin", "root.HTTPS.Enabled",
                                       "root.HTTPS.Port", "root.Properties.Image.NbrOfViews"};
enum { HTTP_PORT, POLICY, HTTPS_ENABLED, HTTPS_PORT, VIEWS, PARAM_COUNT };

struct Facts {
    MdnsSdProductCategory category = MDNS_SD_PRODUCT_CATEGORY_UNKNOWN;
    bool streamer = false;
    bool rtsp_enabled = false;
    guint32 rtsp_port = 0;
    std::string name;
    std::string generated;
    std::string mac;
    /* Only the present ones, valid UTF-8 as the parameter library gives them. */
    std::vector<std::pair<int, std::string>> params;
};

/* This run's parameters, handed out by the parameter library below. */
Facts *current = nullptr;

const std::string *param(const Facts &facts, int which)
{
    for (const auto &[id, value] : facts.params)
        if (id == which)
            return &value;
    return nullptr;
}

bool passes_name_rules(const std::string &name)
{
    if (name.empty() || name.size() > 63)
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return false;
    return g_utf8_validate(name.data(), gssize(name.size()), nullptr);
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

/* Leading blanks cannot be carried; a leading "\#" is announced as "#". */
std::string announceable(const std::string &name)
{
    size_t start = 0;
    while (start < name.size() && blank(name[start]))
        start++;
    std::string out = name.substr(start);
    if (out.rfind("\\#", 0) == 0)
        out.erase(0, 1);
    return out;
}

std::string announced_base(const Facts &facts)
{
    std::string base = announceable(facts.name);
    if (!base.empty())
        return base;
    if (passes_name_rules(facts.generated) && !announceable(facts.generated).empty())
        return announceable(facts.generated);
    return "PRODUCT_SHORTNAME - 02F1D7CD0000";
}

/* The longest run of whole characters of @base that leaves room for @suffix within 63 bytes,
 * without blanks at the cut; the whole of @base when it fits. */
std::string derived(const std::string &base, const std::string &suffix)
{
    if (base.size() + suffix.size() <= 63)
        return base + suffix;
    const char *start = base.c_str();
    const char *end = start;
    for (const char *p = start; *p; p = g_utf8_next_char(p)) {
        const char *next = g_utf8_next_char(p);
        if (size_t(next - start) + suffix.size() > 63)
            break;
        end = next;
    }
    std::string kept(start, end);
    while (!kept.empty() && blank(kept.back()))
        kept.pop_back();
    return kept + suffix;
}

/* Digits only, 1..65535 (leading zeros allowed), or 0. */
long port_of(const std::string *text)
{
    if (text == nullptr || text->empty())
        return 0;
    for (char c : *text)
        if (c < '0' || c > '9')
            return 0;
    const guint64 port = g_ascii_strtoull(text->c_str(), nullptr, 10);
    return port <= 65535 ? long(port) : 0;
}

/* Colons dropped, upper-cased; the fallback when there is none or it cannot be one TXT string. */
std::string mac_text(const std::string &mac)
{
    std::string out;
    for (char c : mac)
        if (c != ':')
            out += g_ascii_toupper(c);
    bool fits = !mac.empty() && 11 + out.size() <= 255;
    for (unsigned char c : out)
        fits = fits && c >= 0x20 && c != 0x7f;
    return fits ? out : "02F1D7CD0000";
}

std::vector<AnnouncedService> intended(const Facts &facts)
{
    std::vector<AnnouncedService> out;
    const std::string name = announced_base(facts);
    const long http = port_of(param(facts, HTTP_PORT));
    const std::string *policy_text = param(facts, POLICY);
    g_autofree gchar *policy = policy_text ? g_ascii_strup(policy_text->c_str(), -1) : nullptr;
    const std::string *https_enabled = param(facts, HTTPS_ENABLED);

    if (http && policy && strcmp(policy, "HTTPS") != 0)
        out.push_back({name, "_http._tcp", http, {}});
    if (https_enabled && *https_enabled == "yes" && policy && strcmp(policy, "HTTP") != 0)
        if (const long https = port_of(param(facts, HTTPS_PORT)))
            out.push_back({name, "_https._tcp", https, {}});
    if (facts.category != MDNS_SD_PRODUCT_CATEGORY_UNKNOWN && http) {
        const bool recorder = facts.category == MDNS_SD_PRODUCT_CATEGORY_RECORDER;
        const char *type = recorder ? "_vesk-nvr._tcp" : "_vesk-video._tcp";
        out.push_back({name, type, http, {"macaddress=" + mac_text(facts.mac)}});
    }

    const std::string *views = param(facts, VIEWS);
    if (!facts.streamer || !facts.rtsp_enabled || views == nullptr || facts.rtsp_port == 0 || facts.rtsp_port > 65535)
        return out;
    const std::string path = "path=vesk-media/media.amp?videocodec=h264";
    guint64 count = g_ascii_strtoull(views->c_str(), nullptr, 10);
    if (count > 256)
        count = 0;
    if (count <= 1) {
        out.push_back({derived(name, " H.264"), "_rtsp._tcp", long(facts.rtsp_port), {path}});
        return out;
    }
    for (guint64 i = 1; i <= count; i++)
        out.push_back({derived(name, " H.264 " + std::to_string(i)), "_rtsp._tcp", long(facts.rtsp_port),
                       {path + "&camera=" + std::to_string(i)}});
    return out;
}

/* Texts end at a zero byte, as they would in the parameter store; invalid UTF-8 is replaced. */
std::string param_text(const std::string &raw)
{
    g_autofree gchar *valid = g_utf8_make_valid(raw.c_str(), -1);
    return valid;
}

bool parse(const uint8_t *data, size_t size, Facts *facts)
{
    if (size < 6)
        return false;
    const unsigned flags = data[0] | unsigned(data[1]) << 8;
    facts->category = static_cast<MdnsSdProductCategory>((flags & 7) % 5);
    facts->streamer = flags & (1 << 3);
    facts->rtsp_enabled = flags & (1 << 4);
    facts->rtsp_port = guint32(data[2]) | guint32(data[3]) << 8 | guint32(data[4]) << 16 | guint32(data[5]) << 24;

    std::vector<std::string> texts;
    const char *p = reinterpret_cast<const char *>(data + 6);
    const char *end = reinterpret_cast<const char *>(data + size);
    while (p < end) {
        const char *stop = static_cast<const char *>(memchr(p, '\0', size_t(end - p)));
        if (stop == nullptr)
            stop = end;
        texts.emplace_back(p, stop);
        p = stop + 1;
    }
    texts.resize(2 + PARAM_COUNT + 1);
    facts->mac = texts[2 + PARAM_COUNT];
    facts->name = texts[0];
    facts->generated = texts[1];
    for (int i = 0; i < PARAM_COUNT; i++)
        if (flags & (1u << (5 + i)))
            facts->params.emplace_back(i, param_text(texts[2 + i]));
    return passes_name_rules(facts->name);
}

void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

} // namespace

/* The legacy parameter library, answering from the current input. */
extern "C" GVariant *policykit_keytree_get_params(const gchar *const *names)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    for (const gchar *const *n = names; *n; n++)
        for (int i = 0; i < PARAM_COUNT; i++)
            if (strcmp(*n, PARAM_NAMES[i]) == 0)
                if (const std::string *value = param(*current, i))
                    g_variant_builder_add(&builder, "{ss}", *n, value->c_str());
    return g_variant_ref_sink(g_variant_builder_end(&builder));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Facts facts;
    if (!parse(data, size, &facts))
        return 0;
    g_log_set_default_handler(quiet, nullptr);

    fake_util::reset();
    /* Each input is a first start: no MAC known from an earlier one. */
    services_file_forget();
    fake_util::set_mac_address(facts.mac);
    fake_util::set_rtsp_enabled(facts.rtsp_enabled);
    fake_util::set_rtsp_port(facts.rtsp_port);
    fake_util::set_generated_name(facts.generated);
    if (!passes_name_rules(facts.generated))
        fake_util::set_invalid_name(facts.generated, "Friendly name is empty");
    current = &facts;

    g_autofree gchar *text = services_file_text(facts.name.c_str(), facts.category, facts.streamer);
    current = nullptr;

    const ServicesReading reading = read_services(text);
    if (!reading.rejection.empty() || reading != announces(intended(facts)))
        abort();
    for (const auto &service : reading.services)
        if (!g_utf8_validate(service.name.data(), gssize(service.name.size()), nullptr))
            abort();
    return 0;
}
