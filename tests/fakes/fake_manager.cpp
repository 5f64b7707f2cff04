/*
 * Holds the manager's enabled flag and name in one shared State and offers them through the
 * manager's C functions. A setter logs its call, then stops at a scripted failure, then returns
 * success without a signal if the value is unchanged. Otherwise it stores the value and runs the
 * listeners through notify() before returning.
 */
#include "fake_manager.h"

#include <algorithm>

namespace mdns_sd::test::fake_manager {

namespace {

struct State {
    bool enabled = false;
    std::optional<std::string> name = std::string("Camera One");
    std::string enable_failure;
    int name_failure_code = 0;
    std::string name_failure;
    std::vector<std::string> calls;
    std::vector<MdnsSdPropertiesChangedCb> listeners;
};

State &state()
{
    static State s;
    return s;
}

} // namespace

void reset()
{
    state() = State{};
}

void reset_keep_listeners()
{
    // Saved by copy, because the assignment that follows replaces the vector too.
    auto listeners = state().listeners;
    state() = State{};
    state().listeners = listeners;
}

void set_enabled_value(bool enabled)
{
    state().enabled = enabled;
}

void set_friendlyname_value(std::optional<std::string> name)
{
    state().name = std::move(name);
}

void fail_set_enabled(const std::string &message)
{
    state().enable_failure = message;
}

void fail_set_friendlyname(int code, const std::string &message)
{
    state().name_failure_code = code;
    state().name_failure = message;
}

const std::vector<std::string> &calls()
{
    return state().calls;
}

void clear_calls()
{
    state().calls.clear();
}

size_t listener_count()
{
    return state().listeners.size();
}

// The list belongs to this function and is freed after the last listener returns, so a listener
// must copy the ids it wants to keep.
void notify(const std::vector<int> &ids)
{
    GList *list = nullptr;
    for (int id : ids)
        list = g_list_append(list, GINT_TO_POINTER(id));
    /* A copy: a listener may unregister itself. */
    auto listeners = state().listeners;
    for (auto cb : listeners)
        cb(list);
    g_list_free(list);
}

} // namespace mdns_sd::test::fake_manager

using namespace mdns_sd::test::fake_manager;

extern "C" {

gboolean mdns_sd_manager_get_enabled(void)
{
    return state().enabled;
}

// Points into the stored string, so it must not be kept across a name change or a reset.
const gchar *mdns_sd_manager_get_friendlyname(void)
{
    return state().name ? state().name->c_str() : nullptr;
}

gboolean mdns_sd_manager_set_enabled(gboolean enabled, GError **error)
{
    state().calls.push_back(std::string("set_enabled ") + (enabled ? "1" : "0"));
    if (!state().enable_failure.empty()) {
        g_set_error(error, MDNS_SD_UTIL_ERROR, MDNS_SD_UTIL_ERROR_FAILED, "%s", state().enable_failure.c_str());
        return FALSE;
    }
    if (state().enabled == bool(enabled))
        return TRUE;
    // Stored before notify(), so a listener that reads the flag back sees the new value.
    state().enabled = enabled;
    notify({MDNS_SD_PROPERTY_ENABLED});
    return TRUE;
}

gboolean mdns_sd_manager_set_friendlyname(const gchar *friendlyname, GError **error)
{
    state().calls.push_back(std::string("set_friendlyname ") + friendlyname);
    if (!state().name_failure.empty()) {
        g_set_error(error, MDNS_SD_UTIL_ERROR, state().name_failure_code, "%s", state().name_failure.c_str());
        return FALSE;
    }
    // An unset name equals no string, so the first name set after std::nullopt always reaches the
    // listeners, even an empty one.
    if (state().name == friendlyname)
        return TRUE;
    state().name = friendlyname;
    notify({MDNS_SD_PROPERTY_FRIENDLYNAME});
    return TRUE;
}

void mdns_sd_manager_register_properties_changed_callback(MdnsSdPropertiesChangedCb cb)
{
    state().listeners.push_back(cb);
}

void mdns_sd_manager_unregister_properties_changed_callback(MdnsSdPropertiesChangedCb cb)
{
    auto &l = state().listeners;
    // Removes every entry for this callback, so one call undoes repeated registrations.
    l.erase(std::remove(l.begin(), l.end(), cb), l.end());
}

}
