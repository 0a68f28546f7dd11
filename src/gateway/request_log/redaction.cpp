/*
 * Masks credentials in free text with "***" in two passes: the first replaces what stands before
 * the last "@" of a URL's authority, the second the values of password parameters in the first
 * pass's output. Each pass copies the text around its matches unchanged and tracks the first byte
 * not yet copied, so the rest of the message stays readable.
 */
#include "gateway/request_log/redaction.hpp"

#include <cctype>

namespace zarvex::gateway::request_log {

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

// Lowers only the text, so `word` must be given in lower case; a word running past the end is no
// match.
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
        // The last "@" counts, so a password holding one is masked whole: "u:a@b@host" becomes
        // "***@host".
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
            // 9 is the length of "password=".
            const std::size_t value = p + 1 + 9;
            std::size_t end = value;
            while (end < text.size() && !ends_query_value(text[end])) ++end;
            out.append(text.substr(i, value - i));
            // An empty value stays empty and gets no mark.
            if (end > value) out += "***";
            i = end;
            // The loop's increment lands on `end`, so a terminating "&" can open the next match:
            // in "?password=abc&x=1" `value` is 10, `end` 13, and the scan resumes at the "&".
            p = end - 1;
        }
    }
    out.append(text.substr(i));
    return out;
}


}  // namespace

std::string redact_credentials(std::string_view text) {
    if (text.find("://") == std::string_view::npos && text.find("assword=") == std::string_view::npos &&
        text.find("ASSWORD=") == std::string_view::npos) {
        return std::string(text);
    }
    return redact_password_params(redact_userinfo(text));
}



}  // namespace zarvex::gateway::request_log
