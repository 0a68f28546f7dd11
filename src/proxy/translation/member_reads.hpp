#pragma once
// Member reads of the answer converters, through pointers: an absent member, or a read
// from an absent value, gives nullptr; counts are non-negative integers.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/access.hpp"

namespace zarvex::proxy::translation::detail {

using Value = nlohmann::json;

inline const Value* at(const Value& v, std::string_view key) { return core::json::member(v, key); }
inline const Value* at(const Value* v, std::string_view key) { return v ? core::json::member(*v, key) : nullptr; }
inline const Value* ptr(const Value& v, std::string_view pointer) { return core::json::pointer(v, pointer); }
inline const Value* ptr(const Value* v, std::string_view pointer) { return v ? core::json::pointer(*v, pointer) : nullptr; }

// A number held as a non-negative integer.
inline bool is_count(const Value* v) {
    return v && (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0));
}
inline std::uint64_t count_or0(const Value* v) { return is_count(v) ? v->get<std::uint64_t>() : 0; }

inline bool is_string(const Value* v) { return v && v->is_string(); }
inline const std::string* str(const Value* v) { return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

// A copy of `v`, or `fallback` when it is absent.
inline Value copy_or(const Value* v, Value fallback) { return v ? *v : std::move(fallback); }

// The first element of `v`'s "choices" (what the pointer "/choices/0" names).
inline const Value* first_choice(const Value& v) {
    const Value* choices = at(v, "choices");
    if (!choices) return nullptr;
    if (choices->is_array()) return choices->empty() ? nullptr : &(*choices)[0];
    return at(choices, "0");
}

}  // namespace zarvex::proxy::translation::detail
