#pragma once
// Console logging: one spdlog logger per target (e.g. "zarvex_gateway::handlers"), levels
// chosen by `ZARVEX_LOG` directives, structured fields written as key=value after the message.
//
//   init_logging();                                     // first thing in main
//   log_warn("zarvex_gateway::cache", "redis unavailable; response cache misses", {{"error", err}});
//   logger("zarvex_gateway::handlers")->debug("served {} bytes", n);

#include <concepts>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/error.hpp"

namespace zarvex::core {

enum class LogLevel { Trace, Debug, Info, Warn, Error, Off };

// One directive: `level` alone (target empty) sets the default; `target=level` sets the
// level of that target and of every target it is a prefix of; a bare `target` means trace.
struct LogDirective {
    std::string target;
    LogLevel level = LogLevel::Info;
};

struct LogFilter {
    LogLevel default_level = LogLevel::Info;
    std::vector<LogDirective> directives;  // the last directive per target

    // The level of the longest directive target that `target` starts with, else the default.
    LogLevel level_for(std::string_view target) const;
};

// Parses a comma-separated directive list such as "info,zarvex_gateway::cache=debug".
// Levels are trace, debug, info, warn, error, off (any letter case) or 0 (off) to 5 (trace).
// Empty entries are skipped. Returns none when any entry is malformed.
std::optional<LogFilter> parse_log_filter(std::string_view text);

// The filter for a `ZARVEX_LOG` value: info when unset, blank or invalid.
LogFilter log_filter_from(const std::optional<std::string>& text);

// Sets up console logging from `ZARVEX_LOG`, writing to standard output, coloured on a
// terminal unless `NO_COLOR` is set to a non-empty value.
void init_logging();
// Sets up logging with an explicit filter and sink (tests write to a string stream).
// Set-up replaces the sink of existing loggers: call it before other threads log.
void init_logging(const LogFilter& filter, spdlog::sink_ptr sink);

// The console line format: "2026-01-02T03:04:05.123456Z  WARN target: message k=v" (UTC).
std::unique_ptr<spdlog::formatter> make_log_formatter();

// The shared logger of `target`, created on first use with the level the filter gives it.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// A named field of a log event; numbers and booleans are written in their usual text form.
struct LogField {
    std::string key;
    std::string value;

    LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
    LogField(std::string_view k, const std::string& v) : key(k), value(v) {}
    LogField(std::string_view k, const char* v) : key(k), value(v) {}
    LogField(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
    // An error is written as its display text.
    LogField(std::string_view k, const CoreError& e) : key(k), value(loggable_text(e)) {}
    template <class T>
        requires(std::integral<T> || std::floating_point<T>) && (!std::same_as<T, bool>) && (!std::same_as<T, char>)
    LogField(std::string_view k, T v) : key(k), value(fmt::to_string(v)) {}
};

// " key=value key2=\"two words\"": each field after one space; a value that is empty or
// holds white space, quotes, backslashes, '=' or control characters is written quoted.
std::string format_log_fields(std::initializer_list<LogField> fields);

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

// Receives every `log_event` that passes the level filter, besides the console (the OTLP
// log exporter). It runs on the logging thread and must not block.
class LogEventSink {
public:
    virtual ~LogEventSink() = default;
    virtual void on_log_event(LogLevel level, std::string_view target, std::string_view message,
                              std::initializer_list<LogField> fields) = 0;
};
// Installs (or, with null, removes) the one event sink.
void set_log_event_sink(std::shared_ptr<LogEventSink> sink);

inline void log_trace(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
    log_event(LogLevel::Trace, target, message, fields);
}
inline void log_debug(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
    log_event(LogLevel::Debug, target, message, fields);
}
inline void log_info(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
    log_event(LogLevel::Info, target, message, fields);
}
inline void log_warn(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
    log_event(LogLevel::Warn, target, message, fields);
}
inline void log_error(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
    log_event(LogLevel::Error, target, message, fields);
}

}  // namespace zarvex::core
