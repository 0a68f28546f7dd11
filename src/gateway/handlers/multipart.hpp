#pragma once
// The two small text fields the audio uploads are routed by ("model", "response_format"),
// read straight out of a multipart/form-data body without building a part list. The body
// itself is forwarded unchanged; file parts are never looked at.

#include <optional>
#include <string>
#include <string_view>

namespace zarvex::gateway {

// The boundary of a "multipart/..." content type (media type in any case): the first
// ";"-separated parameter spelled exactly "boundary=" or "Boundary=" with a non-empty value
// once trimmed and stripped of surrounding double quotes. None otherwise.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// The value of the first text field named `field` (a part with a Content-Disposition and
// no filename=, whose headers hold name="field" exactly), minus one CRLF before the next
// delimiter. None when the field is absent, the body is malformed, or the value is not UTF-8.
// A part whose content is empty (the next delimiter right after its blank line) reads as "".
std::optional<std::string> parse_multipart_parts(std::string_view body, std::string_view boundary,
                                                 std::string_view field);

}  // namespace zarvex::gateway
