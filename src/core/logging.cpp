/*
 * Sends log events to one shared spdlog sink, with a level chosen per target. Filter text becomes
 * a default level and prefix directives; init_logging stores filter and sink in a mutex-guarded
 * registry and applies them to existing loggers, while logger creates others on demand. log_event
 * finds its logger through a per-thread index, drops events below that logger's level, and hands
 * the rest to an optional event sink and then to spdlog. Loggers may be requested before
 * init_logging, since the first one sets up a console sink itself.
 */
#include "core/logging.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "core/env.hpp"
#include "core/error.hpp"

namespace zarvex::core {

namespace {

// Only the input is lower-cased, so the words compared with it must be lower case. "WARN" and "2"
// both give Warn; "warning" gives nullopt.
std::optional<LogLevel> parse_level(std::string_view s) {
    auto eq = [&](std::string_view word) {
        return s.size() == word.size() && std::equal(s.begin(), s.end(), word.begin(), [](char a, char b) {
                   return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
               });
    };
    if (eq("trace") || s == "5") return LogLevel::Trace;
    if (eq("debug") || s == "4") return LogLevel::Debug;
    if (eq("info") || s == "3") return LogLevel::Info;
    if (eq("warn") || s == "2") return LogLevel::Warn;
    if (eq("error") || s == "1") return LogLevel::Error;
    if (eq("off") || s == "0") return LogLevel::Off;
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
               c == '-' || c == '.';
    });
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

spdlog::level::level_enum to_spdlog(LogLevel l) {
    switch (l) {
        case LogLevel::Trace: return spdlog::level::trace;
        case LogLevel::Debug: return spdlog::level::debug;
        case LogLevel::Info: return spdlog::level::info;
        case LogLevel::Warn: return spdlog::level::warn;
        case LogLevel::Error: return spdlog::level::err;
        case LogLevel::Off: return spdlog::level::off;
    }
    return spdlog::level::info;
}

// Level names as console readers of such gateways know them: upper case, width 5.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace: name = "TRACE"; break;
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = " INFO"; break;
            case spdlog::level::warn: name = " WARN"; break;
            // Also covers spdlog's critical level, which to_spdlog never yields but a direct user
            // of a logger can.
            default: name = "ERROR"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// mu guards the other fields. std::less<> lets find take a string_view without building a string.
struct Registry {
    std::mutex mu;
    LogFilter filter;
    spdlog::sink_ptr sink;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
    static Registry r;
    return r;
}

spdlog::sink_ptr console_sink(bool color) {
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(color ? spdlog::color_mode::automatic
                                                                            : spdlog::color_mode::never);
    sink->set_formatter(make_log_formatter());
    return sink;
}

bool needs_quotes(std::string_view v) {
    if (v.empty()) return true;
    return std::any_of(v.begin(), v.end(), [](char c) {
        // Without the cast, a signed char would make UTF-8 bytes negative, and they would pass the
        // test for 0x20 and below.
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7F || c == '"' || c == '\\' || c == '=';
    });
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_log_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // Registered before set_pattern, which compiles the pattern at once and would otherwise bind
    // %L to spdlog's own short level name. The literal Z in the pattern relies on the UTC setting
    // above.
    f->add_flag<LevelFlag>('L');
    f->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%L%$ %n: %v");
    return f;
}

// The longest matching prefix wins, whatever the order of directives. With core=warn and
// core::json=debug, target core::json::x gets Debug, core::env gets Warn and net the default.
// Prefixes are compared as plain text, so core also covers corebank.
LogLevel LogFilter::level_for(std::string_view target) const {
    const LogDirective* best = nullptr;
    for (const auto& d : directives) {
        if (target.substr(0, d.target.size()) == d.target && (!best || d.target.size() > best->target.size()))
            best = &d;
    }
    return best ? best->level : default_level;
}

// One bad entry rejects the whole text, as does text with no entries, such as ",". Empty entries
// between commas are skipped. A bare level sets the default, the last one winning; any other bare
// word is a target opened at Trace.
std::optional<LogFilter> parse_log_filter(std::string_view text) {
    LogFilter filter;
    bool any = false;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view entry = trim_ascii(text.substr(0, comma));
        if (!entry.empty()) {
            any = true;
            const auto eq = entry.find('=');
            if (eq == std::string_view::npos) {
                if (auto level = parse_level(entry)) {
                    filter.default_level = *level;
                } else if (valid_target(entry)) {
                    filter.directives.push_back({std::string(entry), LogLevel::Trace});
                } else {
                    return std::nullopt;
                }
            } else {
                const auto target = trim_ascii(entry.substr(0, eq));
                const auto level = parse_level(trim_ascii(entry.substr(eq + 1)));
                if (!level || !valid_target(target)) return std::nullopt;
                filter.directives.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    // A later directive for the same target replaces an earlier one.
    std::vector<LogDirective> kept;
    // Walking backwards meets the last directive for a target first: a=1,b=2,a=3 keeps a=3 and
    // b=2, and the reversal below gives b=2,a=3.
    for (auto it = filter.directives.rbegin(); it != filter.directives.rend(); ++it) {
        if (std::none_of(kept.begin(), kept.end(), [&](const LogDirective& d) { return d.target == it->target; }))
            kept.push_back(*it);
    }
    std::reverse(kept.begin(), kept.end());
    filter.directives = std::move(kept);
    return filter;
}

LogFilter log_filter_from(const std::optional<std::string>& text) {
    if (!text) return LogFilter{};
    return parse_log_filter(*text).value_or(LogFilter{});
}

void init_logging(const LogFilter& filter, spdlog::sink_ptr sink) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.filter = filter;
    r.sink = std::move(sink);
    // Existing loggers are changed, not replaced, because callers and the per-thread caches in
    // log_event hold on to them.
    for (auto& [name, log] : r.loggers) {
        log->sinks().assign(1, r.sink);
        log->set_level(to_spdlog(r.filter.level_for(name)));
    }
}

void init_logging() {
    const bool color = !env_var_non_empty("NO_COLOR").has_value();
    init_logging(log_filter_from(env_var("ZARVEX_LOG")), console_sink(color));
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto& r = registry();
    // Held from lookup to insertion, so threads asking for the same new target get one logger.
    std::lock_guard lock(r.mu);
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
    if (!r.sink) r.sink = console_sink(!env_var_non_empty("NO_COLOR").has_value());
    auto log = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    log->set_level(to_spdlog(r.filter.level_for(target)));
    r.loggers.emplace(std::string(target), log);
    return log;
}

// Each field brings its own leading space, so the result can follow a message directly: n=3 and
// m=4 give " n=3 m=4". Empty values are quoted too, so they stay visible.
std::string format_log_fields(std::initializer_list<LogField> fields) {
    std::string out;
    for (const auto& f : fields) {
        out.push_back(' ');
        out.append(f.key);
        out.push_back('=');
        if (needs_quotes(f.value)) out.append(debug_quote(f.value));
        else out.append(f.value);
    }
    return out;
}

namespace {
// The installed sink, read with one atomic load per event. Sinks once installed stay alive
// until the process ends, so an event that loaded the pointer just before a replacement
// still calls a live object.
std::atomic<LogEventSink*> event_sink{nullptr};
std::mutex& sink_owners_mutex() {
    static std::mutex mu;
    return mu;
}
std::vector<std::shared_ptr<LogEventSink>>& sink_owners() {
    static std::vector<std::shared_ptr<LogEventSink>> owners;
    return owners;
}
}  // namespace

void set_log_event_sink(std::shared_ptr<LogEventSink> sink) {
    std::lock_guard lock(sink_owners_mutex());
    // Taken before the move below empties sink. A null sink stores nullptr, which turns event
    // delivery off while earlier sinks keep their owners.
    LogEventSink* raw = sink.get();
    if (sink) sink_owners().push_back(std::move(sink));
    // The owner is stored first, so a published pointer has one already. Release pairs with the
    // acquire load in log_event, which makes the sink's construction visible there.
    event_sink.store(raw, std::memory_order_release);
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
    // Off is spdlog's highest level, so should_log would accept it for every logger.
    if (level == LogLevel::Off) return;
    // Loggers live as long as the process and are re-levelled in place, so each thread may
    // keep its own index of them and skip the registry lock.
    thread_local std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> cache;
    auto it = cache.find(target);
    if (it == cache.end()) it = cache.emplace(std::string(target), logger(target)).first;
    spdlog::logger* log = it->second.get();
    const auto lvl = to_spdlog(level);
    if (!log->should_log(lvl)) return;
    if (LogEventSink* sink = event_sink.load(std::memory_order_acquire)) sink->on_log_event(level, target, message, fields);
    if (fields.size() == 0) {
        // The message is passed as an argument, not as the format string, so braces in it are
        // printed as they stand.
        log->log(lvl, "{}", message);
    } else {
        std::string line(message);
        line.append(format_log_fields(fields));
        log->log(lvl, "{}", line);
    }
}

}  // namespace zarvex::core
