#include "log_capture.h"

namespace mdns_sd::test {

std::ostream &operator<<(std::ostream &os, const LogLine &line)
{
    const char *name = line.level == ERR ? "error" : line.level == WARN ? "warning" : line.level == INFO ? "info" : "other";
    return os << "{" << name << ", \"" << line.message << "\"}";
}

LogCapture::LogCapture()
{
    previous_ = g_log_set_default_handler(&LogCapture::handler, this);
    previous_data_ = nullptr;
}

LogCapture::~LogCapture()
{
    g_log_set_default_handler(previous_, previous_data_);
}

void LogCapture::handler(const gchar *, GLogLevelFlags level, const gchar *message, gpointer self)
{
    auto *capture = static_cast<LogCapture *>(self);
    capture->lines_.push_back({static_cast<int>(level) & ~(G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION), message ? message : ""});
}

std::vector<LogLine> LogCapture::plugin_lines() const
{
    std::vector<LogLine> out;
    for (const auto &l : lines_)
        if (l.level == ERR || l.level == WARN || l.level == INFO)
            out.push_back(l);
    return out;
}

size_t LogCapture::count(int level, const std::string &message) const
{
    size_t n = 0;
    for (const auto &l : lines_)
        n += (l.level == level && l.message == message);
    return n;
}

} // namespace mdns_sd::test
