#include "gateway/pipeline/multipart_fields.hpp"

#include <functional>
#include <string>
#include <vector>

#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"

namespace zarvex::gateway::pipeline {

namespace {

constexpr std::string_view kSpace = " \t\r\n\f\v";

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kSpace);
    return s.substr(first, last - first + 1);
}

std::string lower_copy(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = core::text::ascii_lower(c);
    return out;
}

// The field test of the value: a Content-Disposition, no filename=, and name="field"
// exactly as written. `lower` is `headers` in lower case.
bool is_form_field(std::string_view lower, std::string_view headers, std::string_view field) {
    if (lower.find("content-disposition:") == std::string_view::npos) return false;
    if (lower.find("filename=") != std::string_view::npos) return false;
    std::string wanted = "name=\"";
    wanted.append(field);
    wanted += '"';
    return headers.find(wanted) != std::string_view::npos;
}

constexpr bool is_gap(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether the headers hold a name parameter (not filename) whose value reads `field` for a
// lenient parser: "name" in any case, an optional "*" (the value then after an optional
// charset'language' prefix), white space around "=", the value quoted or bare.
bool names_field(std::string_view lower, std::string_view headers, std::string_view field) {
    for (std::size_t p = lower.find("name"); p != std::string_view::npos; p = lower.find("name", p + 1)) {
        if (p >= 4 && lower.substr(p - 4, 4) == "file") continue;
        std::size_t q = p + 4;
        const bool extended = q < lower.size() && lower[q] == '*';
        if (extended) ++q;
        while (q < lower.size() && is_gap(lower[q])) ++q;
        if (q >= lower.size() || lower[q] != '=') continue;
        ++q;
        while (q < lower.size() && is_gap(lower[q])) ++q;
        if (q < lower.size() && lower[q] == '"') ++q;
        if (extended) {  // charset'language'value; the prefix is short
            std::string_view prefix = lower.substr(q, 64);
            prefix = prefix.substr(0, prefix.find_first_of("\";"));
            const std::size_t first = prefix.find('\'');
            const std::size_t second = first == std::string_view::npos ? first : prefix.find('\'', first + 1);
            if (second != std::string_view::npos) q += second + 1;
        }
        if (headers.substr(q, field.size()) != field) continue;
        q += field.size();
        if (q == lower.size() || lower[q] == '"' || lower[q] == ';' || is_gap(lower[q])) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    constexpr std::string_view kMultipart = "multipart/";
    if (content_type.size() < 10 || !core::text::ascii_iequals(content_type.substr(0, kMultipart.size()), kMultipart))
        return std::nullopt;
    // Every parameter that a lenient parser takes for the boundary (any case, space around
    // "=", a "*" form) is looked at: when two have a value, parsers differ on which one
    // counts, and the provider would split the body at other delimiters than the gateway.
    std::optional<std::string> found;
    bool seen = false;
    std::size_t start = 0;
    while (start <= content_type.size()) {
        const auto end = std::min(content_type.find(';', start), content_type.size());
        const std::string_view piece = trim(content_type.substr(start, end - start));
        start = end + 1;
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name = lower_copy(trim(piece.substr(0, eq)));
        if (!name.empty() && name.back() == '*') name.pop_back();
        if (name != "boundary") continue;
        std::string_view value = trim(piece.substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        if (value.empty()) continue;
        if (seen) return std::nullopt;
        seen = true;
        const std::string_view exact = piece.substr(0, 9);
        if (exact == "boundary=" || exact == "Boundary=") found = std::string(value);
    }
    return found;
}

MultipartFields parse_multipart_parts(std::string_view body, std::string_view boundary,
                                      std::initializer_list<std::string_view> names) {
    MultipartFields out;
    out.fields.resize(names.size());
    std::vector<bool> settled(names.size(), false);
    std::string delimiter = "--";
    delimiter.append(boundary);
    // Linear in the body whatever the boundary: a plain search could compare most of a long
    // delimiter at every byte of a crafted body.
    const std::boyer_moore_searcher finder(delimiter.begin(), delimiter.end());
    const auto find_from = [&](std::size_t from) -> std::size_t {
        const auto hit = finder(body.begin() + static_cast<std::ptrdiff_t>(from), body.end()).first;
        return hit == body.end() ? std::string_view::npos : static_cast<std::size_t>(hit - body.begin());
    };

    std::size_t at = find_from(0);
    while (at != std::string_view::npos) {
        if (at != 0 && !(at >= 2 && body.substr(at - 2, 2) == "\r\n")) {
            out.misplaced_delimiter = true;
            return out;
        }
        std::size_t pos = at + delimiter.size();
        if (body.size() - pos >= 2) {
            const std::string_view after = body.substr(pos, 2);
            if (after == "--") break;
            if (after == "\r\n") pos += 2;
        }
        const std::size_t next = find_from(pos);
        const std::string_view part = body.substr(pos, (next == std::string_view::npos ? body.size() : next) - pos);
        const std::size_t blank = part.find("\r\n\r\n");
        const std::string_view headers = part.substr(0, blank);
        const std::string lower = lower_copy(headers);
        const bool readable = blank != std::string_view::npos && next != std::string_view::npos &&
                              core::text::is_valid_utf8(headers);
        std::size_t i = 0;
        for (const std::string_view name : names) {
            MultipartField& field = out.fields[i];
            if (names_field(lower, headers, name)) ++field.parts;
            if (readable && !settled[i] && is_form_field(lower, headers, name)) {
                settled[i] = true;
                std::string_view value = part.substr(blank + 4);
                if (value.size() >= 2 && value.substr(value.size() - 2) == "\r\n") value.remove_suffix(2);
                if (core::text::is_valid_utf8(value)) field.value = std::string(value);
            }
            ++i;
        }
        at = next;
    }
    return out;
}

}  // namespace zarvex::gateway::pipeline
