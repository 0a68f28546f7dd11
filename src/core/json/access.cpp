/*
 * Each typed reader finds its value through the const `member` lookup and checks the stored type
 * before extracting, so a missing key and a value of the wrong type give the same empty result.
 * `pointer` walks the tree one token at a time, using `member` for objects and an index for
 * arrays. Returned pointers and string views refer into the caller's tree and last only as long as
 * the element they refer to.
 */
#include "core/json/access.hpp"

#include <charconv>
#include <string>

namespace zarvex::core::json {

const Value* member(const Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

Value* member(Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

std::optional<std::string_view> string_member(const Value& v, std::string_view key) {
    const Value* m = member(v, key);
    if (!m || !m->is_string()) return std::nullopt;
    return std::string_view(m->get_ref<const std::string&>());
}

std::optional<bool> bool_member(const Value& v, std::string_view key) {
    const Value* m = member(v, key);
    if (!m || !m->is_boolean()) return std::nullopt;
    return m->get<bool>();
}

std::optional<std::uint64_t> u64_member(const Value& v, std::string_view key) {
    const Value* m = member(v, key);
    // Tests the stored kind, not the sign: a 5 stored as a signed integer is refused here, though
    // `i64_member` takes it.
    if (!m || !m->is_number_unsigned()) return std::nullopt;
    return m->get<std::uint64_t>();
}

std::optional<std::int64_t> i64_member(const Value& v, std::string_view key) {
    const Value* m = member(v, key);
    if (!m) return std::nullopt;
    // `is_number_integer` is also true for unsigned values, which must go through the range check
    // below: 2^63 would not fit.
    if (m->is_number_integer() && !m->is_number_unsigned()) return m->get<std::int64_t>();
    if (m->is_number_unsigned()) {
        auto u = m->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

std::optional<double> number_member(const Value& v, std::string_view key) {
    const Value* m = member(v, key);
    if (!m || !m->is_number()) return std::nullopt;
    return m->get<double>();
}

const Value* pointer(const Value& v, std::string_view ptr) {
    const Value* cur = &v;
    if (ptr.empty()) return cur;
    if (ptr.front() != '/') return nullptr;
    std::size_t pos = 1;
    while (true) {
        std::size_t end = ptr.find('/', pos);
        std::string_view raw = ptr.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        std::string token;
        token.reserve(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // One left-to-right pass, so "~01" becomes "~1" and not "/". A '~' before anything
            // else is kept as it is.
            if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
                token.push_back(raw[i + 1] == '0' ? '~' : '/');
                ++i;
            } else {
                token.push_back(raw[i]);
            }
        }
        if (cur->is_object()) {
            cur = member(*cur, token);
        } else if (cur->is_array()) {
            std::size_t idx = 0;
            auto r = std::from_chars(token.data(), token.data() + token.size(), idx);
            // The whole token must be consumed: "1x", "-", an empty token and an overflowing index
            // all fail, as does "01", while "0" passes.
            bool digits_only = r.ec == std::errc{} && r.ptr == token.data() + token.size() &&
                               !(token.size() > 1 && token[0] == '0');
            cur = digits_only && idx < cur->size() ? &(*cur)[idx] : nullptr;
        } else {
            cur = nullptr;
        }
        if (!cur) return nullptr;
        if (end == std::string_view::npos) return cur;
        // After a trailing '/', this equals the size, and the next round looks up an empty token.
        pos = end + 1;
    }
}

}  // namespace zarvex::core::json
