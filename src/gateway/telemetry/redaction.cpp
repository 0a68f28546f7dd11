#include "gateway/telemetry/redaction.hpp"

#include <cctype>

namespace zarvex::gateway::telemetry {

namespace {

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Where the authority of a URL ends: at a path, query or fragment, or at text that cannot
// be part of a URL in prose (white space, quotes, brackets).
bool ends_authority(char c) {
    return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' ||
           c == '\'' || c == '<' || c == '>' || c == '`' || c == ')' || c == ']' || c == ',' || c == ';';
}

bool ends_query_value(char c) {
    return c == '&' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' ||
           c == '<' || c == '>' || c == '`' || c == ')' || c == ']' || c == ',' || c == ';';
}

bool iequals_at(std::string_view text, std::size_t pos, std::string_view word) {
    if (pos + word.size() > text.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[pos + i])) != word[i]) return false;
    }
    return true;
}

std::string redact_userinfo(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t mark = text.find("://", i);
        if (mark == std::string_view::npos) break;
        // A scheme must stand right before "://".
        const bool has_scheme = mark > 0 && is_scheme_char(text[mark - 1]);
        std::size_t end = mark + 3;
        while (end < text.size() && !ends_authority(text[end])) ++end;
        const std::string_view authority = text.substr(mark + 3, end - mark - 3);
        const std::size_t at = authority.rfind('@');
        out.append(text.substr(i, mark + 3 - i));
        if (has_scheme && at != std::string_view::npos) {
            out += "***";
            out.append(authority.substr(at));
        } else {
            out.append(authority);
        }
        i = end;
    }
    out.append(text.substr(i));
    return out;
}

std::string redact_password_params(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    for (std::size_t p = 0; p < text.size(); ++p) {
        if ((text[p] == '?' || text[p] == '&') && iequals_at(text, p + 1, "password=")) {
            const std::size_t value = p + 1 + 9;
            std::size_t end = value;
            while (end < text.size() && !ends_query_value(text[end])) ++end;
            out.append(text.substr(i, value - i));
            if (end > value) out += "***";
            i = end;
            p = end - 1;
        }
    }
    out.append(text.substr(i));
    return out;
}

// Length of the well-formed UTF-8 sequence at `s[i]`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    }
    return n;
}

}  // namespace

std::string redact_credentials(std::string_view text) {
    if (text.find("://") == std::string_view::npos && text.find("assword=") == std::string_view::npos &&
        text.find("ASSWORD=") == std::string_view::npos) {
        return std::string(text);
    }
    return redact_password_params(redact_userinfo(text));
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t n = utf8_sequence(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace zarvex::gateway::telemetry
