#pragma once
// Non-throwing reads of members and JSON pointers in a value tree.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarvex::core::json {

using Value = nlohmann::json;

// The member `key` of an object, or nullptr when `v` is not an object or lacks it.
const Value* member(const Value& v, std::string_view key);
Value* member(Value& v, std::string_view key);

std::optional<std::string_view> string_member(const Value& v, std::string_view key);
std::optional<bool> bool_member(const Value& v, std::string_view key);
// An integer member that fits; floats and negative numbers are not taken as u64.
std::optional<std::uint64_t> u64_member(const Value& v, std::string_view key);
std::optional<std::int64_t> i64_member(const Value& v, std::string_view key);
// Any JSON number, as a double.
std::optional<double> number_member(const Value& v, std::string_view key);

// RFC 6901 pointer ("/a/0/b", "~1" for "/", "~0" for "~"); nullptr when it leads nowhere.
const Value* pointer(const Value& v, std::string_view ptr);

}  // namespace zarvex::core::json
