/*
 * Parses the services text by a line grammar and gives either the announced services or the first
 * rule broken. LineSource cuts the text into numbered lines and classes each by its first byte;
 * read_services() assembles records from them: a name, a type, a port, then TXT strings up to a
 * blank line or the end. The limits sit in tables and constants at the top, and the PrintTo()
 * overloads make readings legible in googletest failures.
 */
#include "services_reader.h"

#include <cstdlib>
#include <cstring>
#include <optional>

namespace mdns_sd::test {

namespace {

/* The reading rules. */
constexpr size_t LINE_BYTES = 1023; /* a longer line is read in pieces, each its own line */
constexpr long MIN_PORT = 1;
constexpr long MAX_PORT = 65535;
// Each string costs its size plus one. After one of 255 bytes (256), a second of 6 brings the sum
// to 263 and passes, while one of 7 reaches 264 and is refused.
constexpr size_t TXT_DATA_LIMIT = 264; /* the TXT strings with their length bytes stay under this */

enum class LineKind { Blank, Comment, Text };

/* By the line's first byte, as read (before its line end is dropped). */
constexpr struct {
    char first;
    LineKind kind;
} FIRST_BYTE_RULES[] = {
    {' ', LineKind::Blank}, {'\t', LineKind::Blank}, {'\r', LineKind::Blank},
    {'\n', LineKind::Blank}, {'#', LineKind::Comment},
};

enum class Field { Name, Type, Port, Txt };

// Both bounds are inclusive and count bytes, not characters. Port has no entry, as it is checked
// by value.
constexpr struct {
    Field field;
    const char *label;
    size_t min_bytes;
    size_t max_bytes;
} LENGTH_RULES[] = {
    {Field::Name, "name", 1, 63},
    {Field::Type, "type", 1, 63},
    {Field::Txt, "TXT string", 0, 255},
};

/* The only escape: a name that begins with it loses its first byte. */
constexpr const char *NAME_ESCAPE = "\\#";

// The number counts the pieces read, so after an overlong line it runs ahead of what an editor
// shows.
struct Line {
    std::string text;
    LineKind kind;
    size_t number;
};

// Keeps a reference to the text, which must outlive it.
class LineSource {
public:
    explicit LineSource(const std::string &text) : text_(text) {}

    std::optional<Line> next()
    {
        if (pos_ >= text_.size())
            return std::nullopt;
        size_t end = pos_;
        // A line of 1500 bytes comes out as 1023 and then 477 bytes, and the second piece is
        // classed by its own first byte.
        while (end < text_.size() && end - pos_ < LINE_BYTES && text_[end] != '\n')
            end++;
        // The newline counts towards the limit. After 1022 bytes it still fits; after exactly 1023
        // it stays behind and becomes the next piece, which reads as a blank line.
        if (end < text_.size() && text_[end] == '\n' && end - pos_ < LINE_BYTES)
            end++;
        std::string raw = text_.substr(pos_, end - pos_);
        // Advanced by the full length before the cut below, so bytes after a zero byte are skipped
        // and not read as a new line.
        pos_ = end;
        /* Read as a C string: a zero byte ends the line's text. */
        raw.resize(strnlen(raw.c_str(), raw.size()));
        Line line{raw, LineKind::Text, ++number_};
        for (const auto &rule : FIRST_BYTE_RULES)
            if (!raw.empty() && raw[0] == rule.first)
                line.kind = rule.kind;
        // Drops one byte at most: "abc\r\n" becomes "abc\r", and the remaining \r counts as part
        // of the value.
        if (!line.text.empty() && (line.text.back() == '\n' || line.text.back() == '\r'))
            line.text.pop_back();
        return line;
    }

private:
    const std::string &text_;
    size_t pos_ = 0;
    size_t number_ = 0;
};

std::string at(const Line &line)
{
    return " on line " + std::to_string(line.number);
}

/* Empty when @value is within the length rule of @field. */
std::string length_problem(Field field, const std::string &value, const Line &line)
{
    for (const auto &rule : LENGTH_RULES)
        if (rule.field == field && (value.size() < rule.min_bytes || value.size() > rule.max_bytes))
            return std::string(rule.label) + " of " + std::to_string(value.size()) + " bytes (" +
                   std::to_string(rule.min_bytes) + " to " + std::to_string(rule.max_bytes) + " allowed)" + at(line);
    return "";
}

} // namespace

ServicesReading read_services(const std::string &text)
{
    LineSource lines(text);
    std::vector<AnnouncedService> services;
    // Services read so far are discarded: one bad record refuses the whole text.
    auto refuse = [](std::string why) { return ServicesReading{{}, std::move(why)}; };

    for (;;) {
        std::optional<Line> line;
        /* Between records, blank lines and comments are skipped. */
        do
            line = lines.next();
        while (line && line->kind != LineKind::Text);
        // Ending between records is the normal end, so an empty text is accepted with no services.
        if (!line)
            return announces(std::move(services));

        AnnouncedService service;
        // "\#abc" announces "#abc", which would otherwise read as a comment; any other backslash
        // stays. The length is checked afterwards, so the escape byte is not counted.
        service.name = line->text.rfind(NAME_ESCAPE, 0) == 0 ? line->text.substr(1) : line->text;
        if (auto problem = length_problem(Field::Name, service.name, *line); !problem.empty())
            return refuse(problem);

        /* Within a record comments are skipped too; a blank line ends it, too early here. */
        for (const char *due : {"type", "port"}) {
            do
                line = lines.next();
            while (line && line->kind == LineKind::Comment);
            if (!line)
                return refuse(std::string("end of file where the ") + due + " is due");
            if (line->kind == LineKind::Blank)
                return refuse(std::string("blank line where the ") + due + " is due" + at(*line));
            if (strcmp(due, "type") == 0) {
                service.type = line->text;
                if (auto problem = length_problem(Field::Type, service.type, *line); !problem.empty())
                    return refuse(problem);
            } else {
                /* atol: leading digits count, whatever follows is ignored. */
                service.port = strtol(line->text.c_str(), nullptr, 10);
                if (service.port < MIN_PORT || service.port > MAX_PORT)
                    return refuse("port " + std::to_string(service.port) + " out of range" + at(*line));
            }
        }

        size_t txt_data = 0;
        for (line = lines.next(); line && line->kind != LineKind::Blank; line = lines.next()) {
            if (line->kind == LineKind::Comment)
                continue;
            if (auto problem = length_problem(Field::Txt, line->text, *line); !problem.empty())
                return refuse(problem);
            txt_data += 1 + line->text.size();
            if (txt_data >= TXT_DATA_LIMIT)
                return refuse("TXT strings of " + std::to_string(txt_data) + " bytes" + at(*line));
            service.txt.push_back(line->text);
        }
        services.push_back(std::move(service));
        // Without a line the text ended inside the TXT strings, which completes the record just as
        // a blank line does.
        if (!line)
            return announces(std::move(services));
    }
}

// An empty rejection marks acceptance, so read_services() and a test's expected value are built
// the same way.
ServicesReading announces(std::vector<AnnouncedService> services)
{
    return ServicesReading{std::move(services), ""};
}

void PrintTo(const AnnouncedService &service, std::ostream *os)
{
    *os << "{'" << service.name << "', " << service.type << ", " << service.port;
    for (const auto &t : service.txt)
        *os << ", '" << t << "'";
    *os << "}";
}

void PrintTo(const ServicesReading &reading, std::ostream *os)
{
    if (!reading.rejection.empty()) {
        *os << "refused: " << reading.rejection;
        return;
    }
    *os << reading.services.size() << " services:";
    for (const auto &s : reading.services) {
        *os << " ";
        PrintTo(s, os);
    }
}

} // namespace mdns_sd::test
