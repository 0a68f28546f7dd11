/*
 * Finds one text field of a multipart body in two steps: multipart_boundary takes the boundary
 * from the content type, and parse_multipart_parts uses it to walk the body from delimiter to
 * delimiter. Each part is cut at its first blank line into headers and content, and is_form_field
 * judges by the headers whether it is the wanted one. The search works on views of the input; the
 * results are copied into strings of their own.
 */
#include "gateway/handlers/multipart.hpp"

#include <string>

#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"

namespace zarvex::gateway {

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

// The header and filename tests ignore case, but the field name is compared as sent. The filename
// test is needed because filename="model" also contains name="model".
bool is_form_field(std::string_view headers, std::string_view field) {
    const std::string lower = lower_copy(headers);
    if (lower.find("content-disposition:") == std::string::npos) return false;
    if (lower.find("filename=") != std::string::npos) return false;
    std::string wanted = "name=\"";
    wanted.append(field);
    wanted += '"';
    return headers.find(wanted) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    constexpr std::string_view kMultipart = "multipart/";
    if (content_type.size() < 10 || !core::text::ascii_iequals(content_type.substr(0, kMultipart.size()), kMultipart))
        return std::nullopt;
    std::size_t start = 0;
    while (start <= content_type.size()) {
        const auto end = std::min(content_type.find(';', start), content_type.size());
        const std::string_view piece = trim(content_type.substr(start, end - start));
        // For the last piece end is the size, so start goes one past it and the loop ends. In
        // "multipart/form-data; boundary=abc" the first piece is skipped and the second gives abc.
        start = end + 1;
        if (piece.size() < 9) continue;
        const std::string_view name = piece.substr(0, 9);
        if (name != "boundary=" && name != "Boundary=") continue;
        std::string_view value = trim(piece.substr(9));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

std::optional<std::string> parse_multipart_parts(std::string_view body, std::string_view boundary,
                                                 std::string_view field) {
    std::string delimiter = "--";
    delimiter.append(boundary);
    std::size_t at = body.find(delimiter);
    while (at != std::string_view::npos) {
        std::size_t pos = at + delimiter.size();
        // pos cannot exceed body.size(): the delimiter was found whole, and the CRLF is skipped
        // only when two bytes remain. The subtractions here therefore do not wrap.
        if (body.size() - pos >= 2) {
            const std::string_view after = body.substr(pos, 2);
            if (after == "--") return std::nullopt;
            if (after == "\r\n") pos += 2;
        }
        if (body.size() - pos < 4) return std::nullopt;
        const std::size_t blank = body.find("\r\n\r\n", pos);
        if (blank == std::string_view::npos) return std::nullopt;
        const std::string_view headers = body.substr(pos, blank - pos);
        const std::size_t content = blank + 4;
        // The delimiter may follow the blank line directly: the part's content is empty.
        const std::size_t next = body.find(delimiter, content);
        // Without a further delimiter the body counts as cut off, and even the wanted field is not
        // returned.
        if (next == std::string_view::npos) return std::nullopt;
        if (core::text::is_valid_utf8(headers) && is_form_field(headers, field)) {
            std::string_view value = body.substr(content, next - content);
            // This CRLF belongs to the delimiter that follows. Just one is removed, so a value
            // that itself ends in a line break keeps it.
            if (value.size() >= 2 && value.substr(value.size() - 2) == "\r\n") value.remove_suffix(2);
            if (!core::text::is_valid_utf8(value)) return std::nullopt;
            return std::string(value);
        }
        at = next;
    }
    return std::nullopt;
}

}  // namespace zarvex::gateway
