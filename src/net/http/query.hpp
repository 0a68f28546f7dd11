#pragma once
// Reading typed values from a request's query string (application/x-www-form-urlencoded:
// "+" is a space, percent escapes decoded). Known keys are declared with a kind; unknown
// keys are ignored; a known key given twice, a value that is not exactly of its kind, or
// a missing required key is refused with the decoder's message.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "net/http/response.hpp"

namespace zarvex::net::http {

// The decoded key/value pairs in order; a pair without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view raw);
// Form decoding of one component: "+" to space, percent escapes, invalid UTF-8 replaced
// by U+FFFD.
std::string form_decode(std::string_view in);

enum class QueryKind { String, Integer, Unsigned, Float, Boolean };

struct QueryField {
    std::string_view key;
    QueryKind kind = QueryKind::String;
    bool required = false;
};

using QueryValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

class QueryValues {
public:
    std::optional<std::string_view> string(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<std::uint64_t> unsigned_integer(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;

private:
    friend core::Result<QueryValues, std::string> extract_query(std::optional<std::string_view>,
                                                                std::span<const QueryField>);
    const QueryValue* find(std::string_view key) const;
    std::vector<std::pair<std::string, QueryValue>> values_;
};

// Decodes the query (nothing: no query at all) against the declared fields. The error is
// the decoder's message: "duplicate field `model`", "missing field `model`", "invalid
// digit found in string", ...
core::Result<QueryValues, std::string> extract_query(std::optional<std::string_view> raw,
                                                     std::span<const QueryField> fields);

// 400, plain text: "Failed to deserialize query string: " and the message.
Response query_rejection(std::string_view message);

}  // namespace zarvex::net::http
