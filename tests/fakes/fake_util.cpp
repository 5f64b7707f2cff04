/*
 * Answers the utility functions from values a test has set, without touching a bus, a service or a
 * device. Queries and service calls are logged in a shared State and then return the stored value
 * or fail with the stored message. Streamer waits and the service-control watch only store a
 * callback; nothing happens until the test runs it through complete_wait() or
 * service_control_returns(), which makes the order of events fully the test's choice.
 */
#include "fake_util.h"

#include <deque>
#include <map>

namespace mdns_sd::test::fake_util {

namespace {

struct State {
    // Maps a rejected name to its error message; names not in it are valid.
    std::map<std::string, std::string> invalid_names;
    std::string generated = "Generated - 0001";
    MdnsSdProductCategory category = MDNS_SD_PRODUCT_CATEGORY_CAMERA;
    std::string category_error;
    bool streamer = false;
    std::string streamer_error;
    std::string mac;
    std::string mac_error;
    // When set, it takes over the MAC address query completely, and the stored address and error
    // are not looked at.
    MacQuery mac_query = nullptr;
    bool rtsp_enabled = true;
    std::string rtsp_enabled_error;
    guint32 rtsp_port = 554;
    std::string rtsp_port_error;
    // Keyed by action, a blank and the service, for example "restart foo".
    std::map<std::string, std::string> service_failures;
    std::vector<std::string> calls;
    // Holds at most one callback, since a new wait clears the queue before adding its own.
    std::deque<MdnsSdUtilStreamerReadyCb> waits;
    MdnsSdUtilServiceControlBackCb service_control_watch = nullptr;
    std::string watch_error;
};

State &state()
{
    static State s;
    return s;
}

void record(const std::string &call)
{
    state().calls.push_back(call);
}

// An empty message means no failure is scripted: nothing is set and the result is false. The
// message goes through "%s" so that a percent sign in it is not read as a format.
bool fail(GError **error, const std::string &message)
{
    if (message.empty())
        return false;
    g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, "%s", message.c_str());
    return true;
}

// Common path of the service functions. The call is logged before the failure lookup, so failed
// attempts show up in calls() too. Log entry and lookup key differ only by the "service_" prefix:
// "service_stop foo" is looked up as "stop foo".
gboolean service_call(const char *action, const gchar *service, GError **error)
{
    record(std::string("service_") + action + " " + service);
    auto it = state().service_failures.find(std::string(action) + " " + service);
    if (it != state().service_failures.end()) {
        fail(error, it->second);
        return FALSE;
    }
    return TRUE;
}

} // namespace

void reset()
{
    state() = State{};
}

void set_mac_query(MacQuery query)
{
    state().mac_query = query;
}

void set_invalid_name(const std::string &name, const std::string &message)
{
    state().invalid_names[name] = message;
}

void set_generated_name(const std::string &name)
{
    state().generated = name;
}

void set_product_category(MdnsSdProductCategory category, const std::string &error)
{
    state().category = category;
    state().category_error = error;
}

void set_has_streamer(bool present, const std::string &error)
{
    state().streamer = present;
    state().streamer_error = error;
}

void set_mac_address(const std::string &mac, const std::string &error)
{
    state().mac = mac;
    state().mac_error = error;
}

void set_rtsp_enabled(bool enabled, const std::string &error)
{
    state().rtsp_enabled = enabled;
    state().rtsp_enabled_error = error;
}

void set_rtsp_port(guint32 port, const std::string &error)
{
    state().rtsp_port = port;
    state().rtsp_port_error = error;
}

// The parts must be spelled as service_call() gets them. For a configuration reload that is the
// action "config_reload" with an empty service, giving a key that ends in a blank.
void set_service_failure(const std::string &action, const std::string &service, const std::string &message)
{
    state().service_failures[action + " " + service] = message;
}

const std::vector<std::string> &calls()
{
    return state().calls;
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test that
// keeps entries such as "service_start foo" and skips the queries.
std::vector<std::string> service_calls()
{
    std::vector<std::string> out;
    for (const auto &c : state().calls)
        if (c.rfind("service_", 0) == 0)
            out.push_back(c);
    return out;
}

void clear_calls()
{
    state().calls.clear();
}

size_t pending_waits()
{
    return state().waits.size();
}

bool complete_wait(const GError *error)
{
    if (state().waits.empty())
        return false;
    MdnsSdUtilStreamerReadyCb cb = state().waits.front();
    // Taken off the queue before it is called, so the callback may start a new wait without that
    // one being removed here.
    state().waits.pop_front();
    cb(error);
    return true;
}

void clear_service_failures()
{
    state().service_failures.clear();
}

bool watching_service_control()
{
    return state().service_control_watch != nullptr;
}

// The watch stays on afterwards, so a test can call this repeatedly to act out several returns of
// the service.
bool service_control_returns()
{
    if (state().service_control_watch == nullptr)
        return false;
    state().service_control_watch();
    return true;
}

void set_watch_failure(const std::string &error)
{
    state().watch_error = error;
}

} // namespace mdns_sd::test::fake_util

using namespace mdns_sd::test::fake_util;

extern "C" {

GQuark mdns_sd_util_error_quark(void)
{
    return g_quark_from_static_string("mdns-sd-util-error-quark");
}

// The name is used to build a string for the log, so it must not be NULL.
gboolean mdns_sd_util_validate_friendlyname(const gchar *friendlyname, GError **error)
{
    record(std::string("validate_friendlyname ") + friendlyname);
    auto it = state().invalid_names.find(friendlyname);
    if (it == state().invalid_names.end())
        return TRUE;
    g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_INVALID_FRIENDLYNAME, "%s", it->second.c_str());
    return FALSE;
}

gchar *mdns_sd_util_generate_friendlyname(void)
{
    record("generate_friendlyname");
    return g_strdup(state().generated.c_str());
}

void mdns_sd_util_ascii_strup(gchar *str)
{
    record("ascii_strup");
    for (; str && *str; str++)
        *str = g_ascii_toupper(*str);
}

gboolean mdns_sd_util_call_pks_service_api(PksServiceAction action, const gchar *service, GError **error)
{
    // Indexed by the enum value, so the order has to follow PksServiceAction: PKS_SERVICE_STOP is
    // 3 and picks "stop".
    static constexpr const char *names[] = {"reload", "restart", "start", "stop", "config_reload"};
    // A NULL service becomes an empty string, which gives the same log entry and failure key as
    // mdns_sd_util_service_config_reload().
    return service_call(names[action], service ? service : "", error);
}

gboolean mdns_sd_util_service_reload(const gchar *service, GError **error)
{
    return service_call("reload", service, error);
}

gboolean mdns_sd_util_service_restart(const gchar *service, GError **error)
{
    return service_call("restart", service, error);
}

gboolean mdns_sd_util_service_start(const gchar *service, GError **error)
{
    return service_call("start", service, error);
}

gboolean mdns_sd_util_service_stop(const gchar *service, GError **error)
{
    return service_call("stop", service, error);
}

gboolean mdns_sd_util_service_config_reload(GError **error)
{
    return service_call("config_reload", "", error);
}

gboolean mdns_sd_util_service_is_active(const gchar *service, GError **error)
{
    return service_call("is_active", service, error);
}

/* Not recorded: the watch is no query, and tests look at it through watching_service_control(). */
gboolean mdns_sd_util_watch_service_control(MdnsSdUtilServiceControlBackCb callback, GError **error)
{
    if (fail(error, state().watch_error))
        return FALSE;
    // Replaces any earlier callback, which keeps to the rule of one watch at a time.
    state().service_control_watch = callback;
    return TRUE;
}

void mdns_sd_util_unwatch_service_control(void)
{
    state().service_control_watch = nullptr;
}

MdnsSdProductCategory mdns_sd_util_get_product_category(GError **error)
{
    record("get_product_category");
    // The result is ignored on purpose of the return below: the stored category comes back even
    // when an error is set, so callers have to look at the error.
    fail(error, state().category_error);
    return state().category;
}

// A set address wins over a set error. With both empty the result is NULL and no error, which is
// how the absence of an active interface is reported.
gchar *mdns_sd_util_get_mac_address(GError **error)
{
    record("get_mac_address");
    if (state().mac_query)
        return state().mac_query(error);
    if (!state().mac.empty())
        return g_strdup(state().mac.c_str());
    fail(error, state().mac_error);
    return nullptr;
}

gboolean mdns_sd_util_get_rtsp_enabled(GError **error)
{
    record("get_rtsp_enabled");
    if (fail(error, state().rtsp_enabled_error))
        return FALSE;
    return state().rtsp_enabled;
}

guint32 mdns_sd_util_get_rtsp_port(GError **error)
{
    record("get_rtsp_port");
    // Port 0 accompanies the error.
    if (fail(error, state().rtsp_port_error))
        return 0;
    return state().rtsp_port;
}

gboolean mdns_sd_util_product_has_streamer(GError **error)
{
    record("product_has_streamer");
    if (fail(error, state().streamer_error))
        return FALSE;
    return state().streamer;
}

void mdns_sd_util_wait_for_streamer(MdnsSdUtilStreamerReadyCb callback)
{
    record("wait_for_streamer");
    /* As the real one: a new wait ends the one in progress without its callback. */
    state().waits.clear();
    state().waits.push_back(callback);
}

void mdns_sd_util_cancel_streamer_wait(void)
{
    // Dropping the callback is enough to end the wait, as nothing else was started for it;
    // complete_wait() then returns false.
    state().waits.clear();
}

} // extern "C"
