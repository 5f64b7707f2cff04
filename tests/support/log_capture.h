/* Records every g_log() message (level, text) while alive; restores the previous handler after. */
#ifndef MDNS_SD_TEST_LOG_CAPTURE_H
#define MDNS_SD_TEST_LOG_CAPTURE_H

#include <glib.h>

#include <ostream>
#include <string>
#include <vector>

namespace mdns_sd::test {

/* Levels as plain integers: the plug-in's failure level 256 lies outside the GLogLevelFlags
 * enumerators, and loading it through the enum type is undefined behaviour (UBSan says so). */
constexpr int ERR = 1 << G_LOG_LEVEL_USER_SHIFT;
constexpr int WARN = G_LOG_LEVEL_WARNING;
constexpr int INFO = G_LOG_LEVEL_INFO;

struct LogLine {
    int level;
    std::string message;
    bool operator==(const LogLine &) const = default;
};
std::ostream &operator<<(std::ostream &os, const LogLine &line);

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<LogLine> &lines() const { return lines_; }
    /* Lines at the plug-in's own levels only (error, warning, info), in order. */
    std::vector<LogLine> plugin_lines() const;
    size_t count(int level, const std::string &message) const;
    bool contains(int level, const std::string &message) const { return count(level, message) > 0; }
    void clear() { lines_.clear(); }

private:
    static void handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer self);
    std::vector<LogLine> lines_;
    GLogFunc previous_;
    gpointer previous_data_;
};

} // namespace mdns_sd::test

#endif
