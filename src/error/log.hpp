#pragma once
// Structured logging: one text line per event (UTC time, level, target, fixed
// message, name=value fields) on standard output. The filter comes from
// HARBELLE_LOG (default "harbelle=info,warn"); NO_COLOR turns colours off.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace harbelle::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

using Field = std::pair<std::string_view, std::string>;

// Reads the environment and installs the formatter. Returns false only when the
// filter text in the environment was unusable (the default is used then).
bool init_from_env();
// Replaces the filter; an unparsable text falls back to the default.
void set_filter(std::string_view filter);
bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Debug, target, message, fields);
}

// Formats one line without writing it (for tests).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour);

// The filter's parse, exposed for tests: nullopt-like false on a bad text.
bool parse_filter_ok(std::string_view filter);

}  // namespace harbelle::log

namespace harbelle {
// A fatal internal error: writes the text and where it happened to standard
// error and aborts at once, without unwinding.
[[noreturn]] void fatal(std::string_view text, const char* file = __builtin_FILE(), int line = __builtin_LINE());
}
