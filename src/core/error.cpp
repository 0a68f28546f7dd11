/*
 * Builds error values through named factories and renders them as text for users, logs and
 * debugging. The kind decides where the text lives: Io and Toml keep a record in the variant and
 * leave the plain message empty, the other kinds do the reverse. The display form shows a TOML
 * message whole, while the log and debug forms first pass it through a filter that drops the
 * quoted source.
 */
#include "core/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace zarvex::core {

IoError IoError::from_errno(int err) { return IoError{err, std::strerror(err)}; }

IoError IoError::from_error_code(const std::error_code& ec) {
    // A value from another category is not an errno number, so it is stored as 0 and only the
    // message tells what happened.
    return IoError{ec.category() == std::system_category() || ec.category() == std::generic_category() ? ec.value() : 0,
                   ec.message()};
}

// Kind and variant alternative have to be set together: `display` and `debug` pick a branch by
// kind and then dereference the matching record without a null check.
CoreError CoreError::io(IoError e) {
    CoreError out(Kind::Io, {});
    out.inner_ = std::move(e);
    return out;
}
CoreError CoreError::toml(TomlError e) {
    CoreError out(Kind::Toml, {});
    out.inner_ = std::move(e);
    return out;
}
CoreError CoreError::config(std::string m) { return CoreError(Kind::Config, std::move(m)); }
CoreError CoreError::upstream(std::string m) { return CoreError(Kind::Upstream, std::move(m)); }
CoreError CoreError::not_found(std::string m) { return CoreError(Kind::NotFound, std::move(m)); }
CoreError CoreError::store(std::string m) { return CoreError(Kind::Store, std::move(m)); }
CoreError CoreError::unauthorized() { return CoreError(Kind::Unauthorized, {}); }

CoreError CoreError::with_code(ErrorCode code) && {
    code_ = code;
    // `*this` is an lvalue even in an rvalue-qualified method, so without the move the error would
    // be copied. The object called on is left moved-from; use the returned one.
    return std::move(*this);
}

const char* CoreError::kind_name(Kind k) {
    switch (k) {
        case Kind::Io: return "Io";
        case Kind::Toml: return "Toml";
        case Kind::Config: return "Config";
        case Kind::Upstream: return "Upstream";
        case Kind::NotFound: return "NotFound";
        case Kind::Store: return "Store";
        case Kind::Unauthorized: return "Unauthorized";
    }
    return "Unknown";
}

std::string CoreError::display() const {
    switch (kind_) {
        case Kind::Io: return "io error: " + io_error()->message;
        case Kind::Toml: return "toml parse error: " + toml_error()->message;
        case Kind::Config: return "config error: " + message_;
        case Kind::Upstream: return "upstream error: " + message_;
        case Kind::NotFound: return "not found: " + message_;
        case Kind::Store: return "store error: " + message_;
        case Kind::Unauthorized: return "unauthorized";
    }
    return {};
}

std::optional<std::string> CoreError::cause() const {
    if (auto* io = io_error()) return io->message;
    if (auto* t = toml_error()) return t->message;
    return std::nullopt;
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    // The bytes are taken as unsigned so that those of multi-byte UTF-8 characters, 0x80 and
    // above, pass through unchanged. As a signed char they would be negative and fall under the `<
    // 0x20` test.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

namespace {

// A TOML error message without the quoted source line: the layout written by the TOML
// reader is a position line, three lines quoting the source with a caret, then the
// parser's message. Only that message is kept (the position travels in its own fields).
std::string toml_message_only(const std::string& message) {
    constexpr std::string_view kHead = "TOML parse error at line ";
    // A message without this head has no quoted source in the known layout and is kept whole.
    if (message.compare(0, kHead.size(), kHead) != 0) return message;
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        at = message.find('\n', at);
        // With fewer than four line breaks the result is empty rather than a piece of the quoted
        // source.
        if (at == std::string::npos) return {};
        ++at;
    }
    return message.substr(at);
}

}  // namespace

std::string loggable_text(const CoreError& e) {
    if (const auto* t = e.toml_error()) return "toml parse error: " + toml_message_only(t->message);
    return e.display();
}

std::string CoreError::debug(bool pretty) const {
    std::string payload;
    switch (kind_) {
        case Kind::Unauthorized: return "Unauthorized";
        case Kind::Io: {
            const auto* io = io_error();
            // The last line adds four spaces before the payload's first line only, so the later
            // lines carry their full indent here: eight for the fields, four for the closing
            // brace.
            payload = pretty ? fmt::format("IoError {{\n        code: {},\n        message: {},\n    }}", io->code,
                                           debug_quote(io->message))
                             : fmt::format("IoError {{ code: {}, message: {} }}", io->code, debug_quote(io->message));
            break;
        }
        case Kind::Toml: {
            // Message and position only: the quoted source line may hold secrets.
            const auto* t = toml_error();
            const std::string message = toml_message_only(t->message);
            payload = pretty ? fmt::format("TomlError {{\n        message: {},\n        line: {},\n        column: {},\n    }}",
                                           debug_quote(message), t->line, t->column)
                             : fmt::format("TomlError {{ message: {}, line: {}, column: {} }}", debug_quote(message),
                                           t->line, t->column);
            break;
        }
        default: payload = debug_quote(message_); break;
    }
    if (pretty) return fmt::format("{}(\n    {},\n)", kind_name(kind_), payload);
    return fmt::format("{}({})", kind_name(kind_), payload);
}

}  // namespace zarvex::core
