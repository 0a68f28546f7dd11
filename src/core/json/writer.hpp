#pragma once
// The one compact JSON writer behind every JSON text the system emits.
//
// Objects of a value tree come out in the tree's own order (nlohmann::json keeps members
// sorted by key bytes); numbers keep their kind: unsigned and signed integers in decimal,
// floats in their shortest round-trip form with "1.0" keeping its fraction and non-finite
// floats as null. Strings are escaped as JSON requires (`"`, `\`, control characters; the
// slash is not escaped); bytes that are not valid UTF-8 are written as U+FFFD.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvex::core::json {

using Value = nlohmann::json;

// A JSON string literal, quotes included.
void append_string(std::string& out, std::string_view text);
std::string quote(std::string_view text);
// Texts as a list of quoted strings, for a log field or an error text: ["a", "b"].
std::string quoted_list(const std::vector<std::string>& texts);

// A whole value tree, compact.
void append_value(std::string& out, const Value& v);
std::string to_text(const Value& v);

// Builds JSON text member by member, in the order the caller writes them: for records that
// keep a declared member order (error bodies, management texts, policy requests).
class TextWriter {
public:
    TextWriter& begin_object();
    TextWriter& end_object();
    TextWriter& begin_array();
    TextWriter& end_array();
    TextWriter& key(std::string_view k);

    TextWriter& null();
    TextWriter& boolean(bool b);
    TextWriter& string(std::string_view s);
    TextWriter& u64(std::uint64_t v);
    TextWriter& i64(std::int64_t v);
    TextWriter& f64(double v);
    TextWriter& f32(float v);
    TextWriter& value(const Value& v);
    // Inserts text that is already valid JSON.
    TextWriter& raw(std::string_view json_text);

    // Member shorthands: key followed by a value.
    template <class F>
    TextWriter& member(std::string_view k, F&& write) {
        key(k);
        write(*this);
        return *this;
    }

    const std::string& text() const& { return out_; }
    std::string text() && { return std::move(out_); }

private:
    void before_value();
    std::string out_;
    // One entry per open container: true once it holds an element.
    std::vector<bool> has_element_;
    bool after_key_ = false;
};

}  // namespace zarvex::core::json
