#pragma once
// The small text fields the audio uploads are routed by ("model", "response_format"), read
// straight out of a multipart/form-data body in one pass, without building a part list.
// The body itself is forwarded unchanged; file parts are never looked at.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvex::gateway::pipeline {

// The boundary of a "multipart/..." content type (media type in any case): the
// ";"-separated parameter spelled exactly "boundary=" or "Boundary=" with a non-empty value
// once trimmed and stripped of surrounding double quotes. None otherwise, and none when a
// second parameter that a lenient parser reads as the boundary (any case, space around
// "=", "boundary*") has a value too.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// What the scan found for one asked field name.
struct MultipartField {
    // The value of the first text field of that name (a part with a Content-Disposition and
    // no filename=, whose headers hold name="field" exactly), minus one CRLF before the next
    // delimiter. None when absent, when that part's value is not UTF-8, or when the part is
    // not closed by a delimiter. A part whose content is empty reads as "".
    std::optional<std::string> value;
    // Parts whose headers name the field however a form parser may read them: the parameter
    // name in any case, with or without "*", white space around "=", the value quoted or
    // not, file parts too. A provider keeps one of them, not necessarily the first.
    std::size_t parts = 0;
};

struct MultipartFields {
    std::vector<MultipartField> fields;  // one per asked name, in the order asked
    // A delimiter that neither opens the body nor follows a CRLF. Parsers that follow
    // RFC 2046 take it for content, so they see other parts than this scan; the scan stops
    // there and what it found is not to be trusted.
    bool misplaced_delimiter = false;
};

// One pass over `body` up to its closing delimiter: every part between two delimiters
// (its headers end at the first blank line, or at the next delimiter when it has none) is
// matched against each name. A part whose header text is not UTF-8 gives no value but is
// still counted.
MultipartFields parse_multipart_parts(std::string_view body, std::string_view boundary,
                                      std::initializer_list<std::string_view> names);

}  // namespace zarvex::gateway::pipeline
