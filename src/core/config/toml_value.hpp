#pragma once
// The configuration file's value tree, built from the TOML parser's output.
//
// Tables keep their keys in ascending byte order; integers are signed 64-bit; floats
// include NaN and the infinities; the four date-time kinds stay date-times and carry
// their text. Every value knows where it started in the file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace zarvex::core::config {

struct TomlMember;

// Tables nested deeper than this (dotted keys, headers, arrays and inline tables counted
// together) are refused before parsing.
inline constexpr std::size_t kMaxTomlDepth = 128;

struct TomlValue {
    enum class Kind { String, Integer, Float, Boolean, OffsetDateTime, LocalDateTime, LocalDate, LocalTime, Array, Table };

    Kind kind = Kind::Table;
    std::string text;            // String, and the TOML text of the date-time kinds
    std::int64_t integer = 0;
    double floating = 0.0;
    bool boolean = false;
    std::vector<TomlValue> array;
    // Sorted by key bytes, keys unique. A vector of a type completed below, so the
    // recursive tree builds with every standard library.
    std::vector<TomlMember> table;
    std::size_t line = 0;        // 1-based; 0 for values built in code
    std::size_t column = 0;

    bool is_date_time() const {
        return kind == Kind::OffsetDateTime || kind == Kind::LocalDateTime || kind == Kind::LocalDate ||
               kind == Kind::LocalTime;
    }
    // The member `key` of a table, or nullptr.
    const TomlValue* find(std::string_view key) const;
};

// One table entry: its key (`first`) and value (`second`).
struct TomlMember {
    TomlMember() = default;
    TomlMember(std::string key, TomlValue value) : first(std::move(key)), second(std::move(value)) {}
    std::string first;
    TomlValue second;
};

// Parses a whole configuration file. The text must be valid UTF-8. A syntax error is a
// `CoreError::toml` whose message quotes the offending line with a caret under the column:
//
//   TOML parse error at line L, column C
//     |
//   L | <line text>
//     |     ^
//   <parser message>
// A file nested deeper than `kMaxTomlDepth` is refused the same way, at the first key,
// header or bracket past the limit.
Result<TomlValue> parse_toml(std::string_view text);

// The message layout above, for a given position (shared with the UTF-8 check).
std::string format_toml_error(std::string_view text, std::size_t line, std::size_t column, std::string_view message);

}  // namespace zarvex::core::config
