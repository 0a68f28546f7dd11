#pragma once
// The one error value shared by the configuration loader and every component.

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace zarvex::core {

// An operating-system input/output error: its code and the system's message.
struct IoError {
    int code = 0;           // errno value, 0 when the failure has no system code
    std::string message;    // the system's message (or our own for non-system failures)

    static IoError from_errno(int err);
    static IoError from_error_code(const std::error_code& ec);
};

// A failure of the TOML reader. `message` is the reader's whole message; it begins with
// "TOML parse error at line L, column C" and may quote the offending line. The input
// itself is never kept: it can hold secrets.
struct TomlError {
    std::string message;
    std::size_t line = 0;     // 1-based, 0 when unknown
    std::size_t column = 0;   // 1-based, 0 when unknown
};

// A machine-readable reason carried beside an error's message: `code` names the failure
// for the answer that maps it, `param` the request member at fault (may be empty). Both
// are texts with static storage.
struct ErrorCode {
    std::string_view code;
    std::string_view param;
};

class CoreError {
public:
    enum class Kind { Io, Toml, Config, Upstream, NotFound, Store, Unauthorized };

    static CoreError io(IoError e);
    static CoreError toml(TomlError e);
    static CoreError config(std::string message);
    static CoreError upstream(std::string message);
    static CoreError not_found(std::string message);
    static CoreError store(std::string message);
    static CoreError unauthorized();

    Kind kind() const { return kind_; }
    // The owned message of Config, Upstream, NotFound and Store; empty otherwise.
    const std::string& message() const { return message_; }
    const IoError* io_error() const { return std::get_if<IoError>(&inner_); }
    const TomlError* toml_error() const { return std::get_if<TomlError>(&inner_); }

    // "config error: ...", "io error: ...", "unauthorized", ...
    std::string display() const;
    // The inner error's message for Io and Toml; nothing for the others.
    std::optional<std::string> cause() const;
    // `Config("msg")`; the pretty form puts the payload on its own indented line.
    std::string debug(bool pretty = false) const;

    static const char* kind_name(Kind k);

    // The same error carrying `code`; display and debug forms are unchanged.
    CoreError with_code(ErrorCode code) &&;
    const std::optional<ErrorCode>& code() const { return code_; }

private:
    CoreError(Kind k, std::string msg) : kind_(k), message_(std::move(msg)) {}
    Kind kind_;
    std::string message_;
    std::variant<std::monostate, IoError, TomlError> inner_;
    std::optional<ErrorCode> code_;
};

// The display text for logs: a TOML error keeps its message and position but not the
// quoted source line, which may hold secrets.
std::string loggable_text(const CoreError& e);

// Rust-style debug quoting of a text: surrounding double quotes; `"`, `\`, tab, CR, LF
// and NUL escaped; other control characters as \u{hex}.
std::string debug_quote(std::string_view text);

}  // namespace zarvex::core
