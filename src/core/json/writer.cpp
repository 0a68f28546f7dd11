/*
 * Appends JSON text to a string, either from a whole value tree or piece by piece. append_value
 * walks a tree and recurses into arrays and objects, while TextWriter follows the caller's order
 * and tracks open containers to place the commas. Both use the same string and number helpers, so
 * a value reads the same by either route. TextWriter does not check the order of calls: a key
 * needs one value after it, and an end call needs its begin.
 */
#include "core/json/writer.hpp"

#include <charconv>

#include "core/json/fast_scan.hpp"
#include "core/number_text.hpp"
#include "core/text/utf8.hpp"

namespace zarvex::core::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The longest result has 20 digits (18446744073709551615), so 24 bytes suffice and the error code
// needs no check. to_chars writes no terminating zero, hence the append up to r.ptr.
void append_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

// Unchanged bytes gather in a run and are copied together when an escape interrupts them. For a"b
// the quote at index 1 flushes a, writes its escape and moves run to 2; the append after the loop
// adds b.
void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t run = 0;  // start of the pending run of bytes copied as they are
    std::size_t i = 0;
    while (true) {
        // Printable ASCII other than the quote and the backslash is copied as it stands.
        i = fast::skip_plain_bytes(s, i);
        if (i >= s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 1;
        if (c >= 0x80) {
            if (text::decode_utf8_at(s, i, len)) {
                // A well-formed sequence stays in the pending run; only i moves.
                i += len;
                continue;
            }
        }
        out.append(s.data() + run, i - run);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out += "\xEF\xBF\xBD";  // one ill-formed UTF-8 subpart
                }
        }
        i += len;
        run = i;
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_string(out, text);
    return out;
}

std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        append_string(out, texts[i]);
    }
    out += "]";
    return out;
}

// Recurses once per nesting level, so stack use grows with the depth of the tree. Binary and
// discarded values become null, which keeps the surrounding container well formed.
void append_value(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
        case Value::value_t::binary: out += "null"; break;
        case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Value::value_t::number_unsigned: append_uint(out, v.get<std::uint64_t>()); break;
        case Value::value_t::number_integer: append_int(out, v.get<std::int64_t>()); break;
        case Value::value_t::number_float: append_json_f64(out, v.get<double>()); break;
        case Value::value_t::string: append_string(out, v.get_ref<const std::string&>()); break;
        case Value::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                append_value(out, e);
            }
            out.push_back(']');
            break;
        }
        case Value::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                append_string(out, k);
                out.push_back(':');
                append_value(out, e);
            }
            out.push_back('}');
            break;
        }
    }
}

std::string to_text(const Value& v) {
    std::string out;
    append_value(out, v);
    return out;
}

// Must run before a key or value is written. For {"a":1,"b":2}, key a finds false, writes no comma
// and sets true; the 1 only clears after_key_; key b finds true and writes the comma. Outside a
// container no separator is written.
void TextWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_element_.empty()) {
        if (has_element_.back()) out_.push_back(',');
        has_element_.back() = true;
    }
}

TextWriter& TextWriter::begin_object() {
    before_value();
    out_.push_back('{');
    // Pushed after before_value, whose comma belongs to the enclosing container.
    has_element_.push_back(false);
    return *this;
}

TextWriter& TextWriter::end_object() {
    out_.push_back('}');
    has_element_.pop_back();
    return *this;
}

TextWriter& TextWriter::begin_array() {
    before_value();
    out_.push_back('[');
    has_element_.push_back(false);
    return *this;
}

TextWriter& TextWriter::end_array() {
    out_.push_back(']');
    has_element_.pop_back();
    return *this;
}

TextWriter& TextWriter::key(std::string_view k) {
    before_value();
    append_string(out_, k);
    out_.push_back(':');
    // Set after before_value, which would otherwise take this key for a value and leave out its
    // comma.
    after_key_ = true;
    return *this;
}

TextWriter& TextWriter::null() { before_value(); out_ += "null"; return *this; }
TextWriter& TextWriter::boolean(bool b) { before_value(); out_ += b ? "true" : "false"; return *this; }
TextWriter& TextWriter::string(std::string_view s) { before_value(); append_string(out_, s); return *this; }
TextWriter& TextWriter::u64(std::uint64_t v) { before_value(); append_uint(out_, v); return *this; }
TextWriter& TextWriter::i64(std::int64_t v) { before_value(); append_int(out_, v); return *this; }
TextWriter& TextWriter::f64(double v) { before_value(); append_json_f64(out_, v); return *this; }
TextWriter& TextWriter::f32(float v) { before_value(); append_json_f32(out_, v); return *this; }
TextWriter& TextWriter::value(const Value& v) { before_value(); append_value(out_, v); return *this; }
TextWriter& TextWriter::raw(std::string_view t) { before_value(); out_.append(t); return *this; }

}  // namespace zarvex::core::json
