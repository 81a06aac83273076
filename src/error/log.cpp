/*
 * Keeps a process-wide target filter and writes one formatted line per enabled event to standard
 * output. Filter text is parsed into directives, each a target prefix and a minimum level.
 * set_filter and init_from_env replace the filter under an exclusive lock, while enabled reads it
 * under a shared lock and picks the directive with the longest matching prefix. event checks
 * enabled first, then builds the line with format_line and writes it under a separate write mutex.
 * fatal bypasses all of this and reports straight to standard error before aborting.
 */
#include "error/log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace harbelle::log {
namespace {

// One filter rule: an event whose target begins with prefix is shown at level and above.
struct Directive {
    std::string prefix;  // empty: applies to every target
    Level level;
};

struct Filter {
    std::vector<Directive> directives;
};

// Parsed at static initialisation into g_filter, and installed again whenever a given filter text
// fails to parse. It yields two directives: prefix "harbelle" at Info, and a bare Warn for every
// other target.
constexpr std::string_view kDefaultFilter = "harbelle=info,warn";

// The comparison ignores case, so "WARN" and "Warn" both give Level::Warn; any other word gives
// nullopt.
std::optional<Level> parse_level(std::string_view s) {
    std::string t(s);
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "trace") return Level::Trace;
    if (t == "debug") return Level::Debug;
    if (t == "info") return Level::Info;
    if (t == "warn") return Level::Warn;
    if (t == "error") return Level::Error;
    if (t == "off") return Level::Off;
    return std::nullopt;
}

// A target may hold only ASCII letters, digits, '_', ':' and '-', and an empty target is rejected.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// "target=level" or "level" or "target", comma separated; empty parts are skipped.
std::optional<Filter> parse(std::string_view text) {
    Filter f;
    size_t pos = 0;
    // The <= bound lets the part after the last comma be read. With "a,b" the second pass takes
    // "b" and sets pos to 4, past the end of the text, which ends the loop.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view part = text.substr(pos, comma - pos);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        pos = comma + 1;
        if (part.empty()) continue;
        const size_t eq = part.find('=');
        // Without '=', a level word becomes a bare directive for every target, and a valid target
        // name becomes that target at Trace. Level words are tried first, so a target literally
        // named "info" can only be written with "=".
        if (eq == std::string_view::npos) {
            if (auto lvl = parse_level(part)) f.directives.push_back({"", *lvl});
            else if (valid_target(part)) f.directives.push_back({std::string(part), Level::Trace});
            else return std::nullopt;
        } else {
            auto target = part.substr(0, eq);
            auto lvl = parse_level(part.substr(eq + 1));
            // One bad part rejects the whole text, so no half-parsed filter is ever returned.
            if (!lvl || !valid_target(target)) return std::nullopt;
            f.directives.push_back({std::string(target), *lvl});
        }
    }
    // Text made only of commas and spaces gives no directives and counts as unparsable.
    if (f.directives.empty()) return std::nullopt;
    return f;
}

std::shared_mutex g_filter_mutex;
// The default text parses into two directives, so the optional here holds a value.
Filter g_filter = *parse(kDefaultFilter);
bool g_colour = true;
// Separate from the filter lock, so writing a line does not hold up filter lookups in enabled.
std::mutex g_write_mutex;

const char* level_name(Level l) {
    switch (l) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
        default: return "OFF";
    }
}

// ANSI colour escapes; format_line resets the colour right after the level name.
const char* level_colour(Level l) {
    switch (l) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        default: return "\x1b[31m";
    }
}

// Builds an ISO-8601 UTC stamp with microseconds. Whole seconds go through gmtime_r, and the
// remainder below the second is printed as six digits, so 0.25 s past a second prints as
// ".250000".
std::string timestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto secs = time_point_cast<seconds>(now);
    const auto micros = duration_cast<microseconds>(now - secs).count();
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros));
    return buf;
}

bool needs_quotes(const std::string& v) {
    // An empty value is quoted so the field still reads name="" rather than a bare "name=".
    if (v.empty()) return true;
    for (unsigned char c : v)
        if (c == ' ' || c == '"' || c == '=' || c < 0x20) return true;
    return false;
}

// Escapes quotes and backslashes with a backslash and writes a newline as "\n"; other bytes are
// copied as they are.
std::string quoted(const std::string& v) {
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') { out += "\\n"; continue; }
        out += c;
    }
    return out + "\"";
}

}  // namespace

bool parse_filter_ok(std::string_view filter) { return parse(filter).has_value(); }

// Parsing happens before the lock is taken, so the exclusive section is only the assignment, and
// readers in enabled never see a half-built filter.
void set_filter(std::string_view filter) {
    auto parsed = parse(filter);
    std::unique_lock lock(g_filter_mutex);
    g_filter = parsed ? *parsed : *parse(kDefaultFilter);
}

bool init_from_env() {
    const char* no_colour = std::getenv("NO_COLOR");
    // Colour is turned off only when NO_COLOR is set to a non-empty value.
    g_colour = !(no_colour && *no_colour);
    // Makes stdout line-buffered; event also flushes after every write.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* filter = std::getenv("HARBELLE_LOG");
    if (!filter) {
        set_filter(kDefaultFilter);
        return true;
    }
    const bool ok = parse_filter_ok(filter);
    // A bad HARBELLE_LOG still leaves a working filter, because the default is installed, while
    // false reports the problem.
    set_filter(ok ? std::string_view(filter) : kDefaultFilter);
    return ok;
}

// With the default filter, target "harbelle::http" matches both the empty prefix and "harbelle";
// the longer one wins, so Info and above pass. Target "other" matches only the bare Warn. Prefixes
// are compared as plain leading characters.
bool enabled(Level level, std::string_view target) {
    std::shared_lock lock(g_filter_mutex);
    // The longest matching prefix wins; a bare level is the fallback.
    const Directive* best = nullptr;
    for (const auto& d : g_filter.directives) {
        if (!d.prefix.empty() && target.substr(0, d.prefix.size()) != d.prefix) continue;
        // Because the test is >=, a later directive with a prefix of equal length replaces an
        // earlier one.
        if (!best || d.prefix.size() >= best->prefix.size()) best = &d;
    }
    // When nothing matches, the event is dropped. For example, a filter of only "harbelle=debug"
    // hides every event for target "other".
    if (!best) return false;
    return level >= best->level && best->level != Level::Off;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour) {
    std::string line = timestamp();
    char lvl[8];
    // %5s right-aligns the name in five columns, so INFO becomes " INFO" and lines up with DEBUG.
    std::snprintf(lvl, sizeof lvl, "%5s", level_name(level));
    line += ' ';
    if (colour) line += level_colour(level);
    line += lvl;
    if (colour) line += "\x1b[0m";
    line += ' ';
    line += target;
    line += ": ";
    line += message;
    for (const auto& [name, value] : fields) {
        line += ' ';
        line += name;
        line += '=';
        // Values with spaces, quotes, '=' or control bytes are quoted, so each field still splits
        // cleanly on spaces and on its first '='.
        line += needs_quotes(value) ? quoted(value) : value;
    }
    return line;
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    // Filtering comes first, so a disabled event costs only the shared-lock lookup and no
    // formatting.
    if (!enabled(level, target)) return;
    std::string line = format_line(level, target, message, fields, g_colour);
    line += '\n';
    // The lock covers only the write and the flush, so each line reaches stdout whole even when
    // several threads log at once.
    std::lock_guard lock(g_write_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace harbelle::log

namespace harbelle {
void fatal(std::string_view text, const char* file, int line) {
    // %.*s with the view's length prints text correctly even though a string_view need not end in
    // a NUL.
    std::fprintf(stderr, "fatal internal error: %.*s\n  at %s:%d\n", static_cast<int>(text.size()), text.data(), file,
                 line);
    std::fflush(stderr);
    // abort ends the process at once, without running destructors or atexit handlers.
    std::abort();
}
}  // namespace harbelle
