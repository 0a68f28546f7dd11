/*
 * Builds the text keys of the response cache and converts its stored values to and from JSON. Keys
 * are a prefix followed by a SHA-256 over separated parts. Values are written in one compact form;
 * reading a response or a leading embedding first tries a narrow scanner for that form and, on any
 * mismatch, starts again from the beginning with the general pull reader, which takes other
 * layouts too. The scanners can therefore give up on whatever they do not recognise, but what they
 * do accept has to mean the same to the general reader.
 */
#include "gateway/cache/cache_entry.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include "core/hash/sha256.hpp"
#include "core/json/pull_reader.hpp"
#include "core/json/writer.hpp"
#include "core/number_text.hpp"

namespace zarvex::gateway::cache {

namespace json = core::json;
using core::CoreError;
using core::Result;

namespace {

constexpr char kSeparator = '\x1F';

// Appends to `out` without clearing it. An empty `suffix` adds nothing to the hash, so the digest
// is then that of the three separated parts alone.
void append_digest_key(std::string& out, std::string_view prefix, std::string_view path, std::string_view key_part,
                       std::string_view body, std::string_view suffix) {
    const char sep[1] = {kSeparator};
    core::hash::Sha256 sha;
    // The separators are hashed even around empty parts, which keeps path "a" with an empty key
    // part apart from an empty path with key part "a".
    sha.update(path).update(std::string_view(sep, 1)).update(key_part).update(std::string_view(sep, 1)).update(body);
    if (!suffix.empty()) sha.update(suffix);
    const auto digest = sha.finish();
    static constexpr char kHex[] = "0123456789abcdef";
    // One character for the colon and 64 for the digest, two hexadecimal digits for each of its 32
    // bytes.
    out.reserve(out.size() + prefix.size() + 1 + 64);
    out.append(prefix);
    out.push_back(':');
    for (std::uint8_t b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
}

// "0," .. "255," as text, so a body byte costs one append.
struct ByteTexts {
    std::array<std::array<char, 4>, 256> text{};
    std::array<std::uint8_t, 256> size{};
    ByteTexts() {
        for (unsigned b = 0; b < 256; ++b) {
            std::string s = std::to_string(b);
            // Counts the digits only: 1 for 7, 3 for 255. The comma is not part of the stored
            // text; `append_body_array` puts it between elements.
            size[b] = static_cast<std::uint8_t>(s.size());
            for (std::size_t i = 0; i < s.size(); ++i) text[b][i] = s[i];
        }
    }
};
// Filled by a constructor at start-up and only read afterwards, so threads share it without a
// lock. Nothing may write a cached response from another source file's static initialiser, which
// could run first and find every size still 0.
const ByteTexts kByteTexts;

void append_body_array(std::string& out, std::string_view body) {
    // The worst case for a byte is three digits and a comma; the 2 is for the brackets. The loop
    // therefore never has to grow the string.
    out.reserve(out.size() + body.size() * 4 + 2);
    out.push_back('[');
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (i) out.push_back(',');
        // `char` may be signed, so byte 0xFF could otherwise become the index -1 instead of 255.
        const auto b = static_cast<std::uint8_t>(body[i]);
        out.append(kByteTexts.text[b].data(), kByteTexts.size[b]);
    }
    out.push_back(']');
}

// Checks the kind before reading, so a string or null is reported as a wrong type, while a number
// that is negative, fractional or above `max` is a wrong value. With `max` 255, the inputs 256, -1
// and 1.5 all fail that second way.
Result<std::uint64_t> read_unsigned(json::PullReader& r, std::string_view what, std::uint64_t max) {
    auto kind = r.peek_kind();
    if (!kind) return kind.error();
    if (*kind != json::ValueKind::Number) return r.peek_error(std::string("invalid type: expected ") + std::string(what));
    auto n = r.read_number();
    if (!n) return n.error();
    if (n->kind != json::Number::Kind::U64 || n->u > max)
        return r.error(std::string("invalid value: expected ") + std::string(what));
    return n->u;
}

// Stops at the first element that is not a byte and returns its error; the bytes gathered so far
// are dropped.
Result<std::string> read_body(json::PullReader& r) {
    auto kind = r.peek_kind();
    if (!kind) return kind.error();
    if (*kind != json::ValueKind::Array) return r.peek_error("invalid type: expected a sequence of bytes");
    if (auto b = r.begin_array(); !b) return b.error();
    std::string body;
    for (;;) {
        auto more = r.next_element();
        if (!more) return more.error();
        if (!*more) break;
        auto byte = read_unsigned(r, "a byte (0 to 255)", 255);
        if (!byte) return byte.error();
        body.push_back(static_cast<char>(*byte));
    }
    return body;
}

Result<std::string> read_text(json::PullReader& r) {
    auto kind = r.peek_kind();
    if (!kind) return kind.error();
    if (*kind != json::ValueKind::String) return r.peek_error("invalid type: expected a string");
    auto s = r.read_string();
    if (!s) return s.error();
    return std::string(*s);
}

// A record of N named fields at the reader's position: an object (members in any order,
// unknown ones skipped, each field exactly once) or an array of the N fields in order.
// `read_field(i)` reads field i at the reader's position.
template <std::size_t N, class ReadField>
Result<void> read_record(json::PullReader& r, const std::array<std::string_view, N>& names, std::string_view what,
                         ReadField&& read_field) {
    auto kind = r.peek_kind();
    if (!kind) return kind.error();
    if (*kind == json::ValueKind::Array) {
        if (auto b = r.begin_array(); !b) return b.error();
        // The array form carries no names, so the position alone selects the field. Running out
        // before N elements is an error, not a set of defaults.
        for (std::size_t i = 0; i < N; ++i) {
            auto more = r.next_element();
            if (!more) return more.error();
            if (!*more) return r.error(std::string("invalid length: expected ") + std::string(what));
            if (auto f = read_field(i); !f) return f.error();
        }
        return r.end_array();
    }
    if (*kind != json::ValueKind::Object) return r.peek_error(std::string("invalid type: expected ") + std::string(what));
    if (auto b = r.begin_object(); !b) return b.error();
    std::array<bool, N> seen{};
    for (;;) {
        auto key = r.next_key();
        if (!key) return key.error();
        if (!*key) break;
        std::size_t i = 0;
        while (i < N && names[i] != **key) ++i;
        // The reader stands before the unknown member's value, which has to be skipped before the
        // next key can be read.
        if (i == N) {
            if (auto skipped = r.skip_value(); !skipped) return skipped.error();
            continue;
        }
        // Checked before the value is read, so a repeated member is an error and does not
        // overwrite the first one.
        if (seen[i]) return r.key_error("duplicate field `" + std::string(names[i]) + "`");
        seen[i] = true;
        if (auto f = read_field(i); !f) return f.error();
    }
    // Missing fields are reported in the order of `names`, not of the text: an empty object read
    // as a cached response names `status`.
    for (std::size_t i = 0; i < N; ++i)
        if (!seen[i]) return r.error("missing field `" + std::string(names[i]) + "`");
    return {};
}

// The position here is the index that the callback in `read_response_value` switches on, and also
// the element order of the array form, so all of these must change together.
constexpr std::array<std::string_view, 3> kResponseFields = {"status", "content_type", "body"};

// The value of a cached response at the reader's position (no `finish`).
Result<CachedResponse> read_response_value(json::PullReader& r) {
    CachedResponse out;
    auto read = read_record(r, kResponseFields, "a cached response", [&](std::size_t i) -> Result<void> {
        if (i == 0) {
            auto status = read_unsigned(r, "a 16-bit status", 0xFFFF);
            if (!status) return status.error();
            out.status = static_cast<std::uint16_t>(*status);
        } else if (i == 1) {
            auto ct = read_text(r);
            if (!ct) return ct.error();
            out.content_type = std::move(*ct);
        } else {
            auto body = read_body(r);
            if (!body) return body.error();
            out.body = std::move(*body);
        }
        return {};
    });
    if (!read) return read.error();
    return out;
}

}  // namespace

// Integers go from 64 bits to float in one rounding, without passing through a double. A float
// holds 24 significant bits, so 16777217 becomes 16777216.
float json_number_to_f32(const core::json::Number& n) {
    switch (n.kind) {
        case json::Number::Kind::U64: return static_cast<float>(n.u);
        case json::Number::Kind::I64: return static_cast<float>(n.i);
        case json::Number::Kind::F64: break;
    }
    return static_cast<float>(n.f);
}

Result<std::vector<float>> read_f32_array(json::PullReader& r, std::size_t max_values) {
    auto kind = r.peek_kind();
    if (!kind) return kind.error();
    if (*kind != json::ValueKind::Array) return r.peek_error("invalid type: expected a sequence of numbers");
    if (auto b = r.begin_array(); !b) return b.error();
    std::vector<float> out;
    for (;;) {
        auto more = r.next_element();
        if (!more) return more.error();
        if (!*more) break;
        // Tested before the next element is read, so exactly `max_values` elements pass: with a
        // limit of 2, [1,2] is read and [1,2,3] fails on reaching the 3.
        if (out.size() == max_values) return r.peek_error("too many numbers");
        auto k = r.peek_kind();
        if (!k) return k.error();
        if (*k != json::ValueKind::Number) return r.peek_error("invalid type: expected a number");
        auto n = r.read_number();
        if (!n) return n.error();
        out.push_back(json_number_to_f32(*n));
    }
    return out;
}

std::string cache_key(std::string_view prefix, std::string_view path, std::string_view key_part,
                      std::string_view body) {
    std::string out;
    append_digest_key(out, prefix, path, key_part, body, {});
    return out;
}

std::string semantic_cache_key(std::string_view ns, std::string_view path, std::string_view key_part,
                               std::string_view route_model, bool stream) {
    std::string prefix;
    // The 9 is the length of ":semantic".
    prefix.reserve(ns.size() + 9);
    prefix.append(ns).append(":semantic");
    // The mark opens with the separator byte, so a streamed request for model "m" and a whole one
    // for model "mstream" hash different text. The hexadecimal escape ends at the `s`; a word
    // starting with a to f would be drawn into it.
    static constexpr char kStreamMark[] = "\x1Fstream";
    std::string out;
    append_digest_key(out, prefix, path, key_part, route_model,
                      stream ? std::string_view(kStreamMark, sizeof kStreamMark - 1) : std::string_view());
    return out;
}

std::string semantic_entry_key(std::string_view index_key, std::string_view exact_key) {
    std::string out;
    // The 7 is the length of ":entry:". Both keys go in whole, so one exact key filed under two
    // indexes has two separate entries.
    out.reserve(index_key.size() + 7 + exact_key.size());
    out.append(index_key).append(":entry:").append(exact_key);
    return out;
}

// `read_written_form` matches these literals character by character. A change of order or spacing
// made here alone would still be readable, but each read would fall back to the general reader.
// Status 200, type "text/plain" and body "Hi" give
// {"status":200,"content_type":"text/plain","body":[72,105]}.
void append_cached_response(std::string& out, const CachedResponse& response) {
    out.append("{\"status\":");
    out.append(std::to_string(response.status));
    out.append(",\"content_type\":");
    json::append_string(out, response.content_type);
    out.append(",\"body\":");
    append_body_array(out, response.body);
    out.push_back('}');
}

std::string write_cached_response(const CachedResponse& response) {
    std::string out;
    append_cached_response(out, response);
    return out;
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Moves `pos` only on a match. `pos` must not exceed the text's size, because `substr` throws
// beyond it; being equal to the size is fine and simply fails to match.
bool consume(std::string_view text, std::size_t& pos, std::string_view expected) {
    if (text.substr(pos, expected.size()) != expected) return false;
    pos += expected.size();
    return true;
}

// Digits of a JSON unsigned integer without leading zeros, at most `max`.
bool consume_unsigned(std::string_view text, std::size_t& pos, std::uint32_t max, std::uint32_t& out) {
    const std::size_t start = pos;
    std::uint32_t v = 0;
    // Taking up to six digits lets a number that is too long be noticed below, while the value
    // stays under 1000000 and cannot overflow. "0" passes; "065", "123456" and, for a limit of
    // 65535, "70000" do not. After a failure `pos` may already have moved, so callers give up
    // instead of retrying from it.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 6) {
        v = v * 10 + static_cast<std::uint32_t>(text[pos] - '0');
        ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || digits > 5 || (digits > 1 && text[start] == '0') || v > max) return false;
    out = v;
    return true;
}

// The form this cache writes, read without the general reader: compact, members in order.
// Anything else (which may still be valid) gives nothing and goes to the general reader.
std::optional<CachedResponse> read_written_form(std::string_view text) {
    std::size_t pos = 0;
    CachedResponse out;
    std::uint32_t status = 0;
    if (!consume(text, pos, "{\"status\":") || !consume_unsigned(text, pos, 0xFFFF, status) ||
        !consume(text, pos, ",\"content_type\":\""))
        return std::nullopt;
    out.status = static_cast<std::uint16_t>(status);
    // Steps back to the opening quote, which was consumed with the literal above, because the
    // reader used for escaped text needs a complete JSON string.
    const std::size_t string_start = pos - 1;
    bool escaped = false;
    for (;; ++pos) {
        if (pos >= text.size()) return std::nullopt;
        const char c = text[pos];
        if (c == '\\') {
            escaped = true;
            // Steps over the escaped character, so an escaped quote does not end the string. A
            // backslash at the very end pushes `pos` past the text, which the test at the top of
            // the loop catches.
            ++pos;
        } else if (c == '"') {
            break;
        }
    }
    ++pos;
    const std::string_view quoted = text.substr(string_start, pos - string_start);
    // Only a string with a backslash needs real decoding, and the reader is given just that piece.
    // The other branch copies the text as it is and turns away bytes from 0x80 up, leaving them to
    // the general reader.
    if (escaped) {
        json::PullReader sr(quoted);
        auto decoded = sr.read_string();
        if (!decoded || !sr.finish()) return std::nullopt;
        out.content_type = std::string(*decoded);
    } else {
        // No escapes: the text between the quotes, which must hold no control character.
        for (char c : quoted.substr(1, quoted.size() - 2))
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        out.content_type = std::string(quoted.substr(1, quoted.size() - 2));
    }
    if (!consume(text, pos, ",\"body\":[")) return std::nullopt;
    // An estimate: an element with its comma takes two to four characters. A body of mostly
    // one-digit bytes merely makes the string grow.
    out.body.reserve((text.size() - pos) / 3);
    // The empty body is handled apart because the loop demands a number first. For the same reason
    // a trailing comma, as in [1,], is rejected.
    if (pos < text.size() && text[pos] == ']') {
        ++pos;
    } else {
        for (;;) {
            std::uint32_t byte = 0;
            if (!consume_unsigned(text, pos, 255, byte)) return std::nullopt;
            out.body.push_back(static_cast<char>(byte));
            if (pos >= text.size()) return std::nullopt;
            if (text[pos] == ',') {
                ++pos;
                continue;
            }
            if (text[pos] != ']') return std::nullopt;
            ++pos;
            break;
        }
    }
    if (!consume(text, pos, "}")) return std::nullopt;
    while (pos < text.size() && is_ws(text[pos])) ++pos;
    // Anything but white space after the closing brace discards the whole result, and the general
    // reader then decides on the text.
    if (pos != text.size()) return std::nullopt;
    return out;
}

}  // namespace

Result<CachedResponse> read_cached_response(std::string_view text) {
    // A miss here is not an error. The general reader starts afresh on the whole text, and the
    // errors callers see come from it.
    if (auto fast = read_written_form(text)) return std::move(*fast);
    json::PullReader r(text);
    auto out = read_response_value(r);
    if (!out) return out.error();
    // The end of the text is checked here and not in `read_response_value`, which also reads a
    // response nested in a semantic entry, where more text follows.
    if (auto f = r.finish(); !f) return f.error();
    return out;
}

std::string write_semantic_entry(const SemanticEntry& entry) {
    std::string out;
    // A guess of 12 characters per float, the worst case of 4 per body byte and 64 for the rest;
    // the string grows if that is too little.
    out.reserve(entry.embedding.size() * 12 + entry.response.body.size() * 4 + 64);
    // The embedding goes first so that `read_leading_embedding` can return it without parsing the
    // response.
    out.append("{\"embedding\":[");
    for (std::size_t i = 0; i < entry.embedding.size(); ++i) {
        if (i) out.push_back(',');
        core::append_json_f32(out, entry.embedding[i]);
    }
    out.append("],\"response\":");
    append_cached_response(out, entry.response);
    out.push_back('}');
    return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One JSON number with a fraction or an exponent at `pos` (strict grammar), as a double
// narrowed to a float, the way the general reader converts it; false for anything else.
bool consume_json_number(std::string_view text, std::size_t& pos, float& out) {
    const std::size_t start = pos;
    if (pos < text.size() && text[pos] == '-') ++pos;
    if (pos >= text.size() || !is_digit(text[pos])) return false;
    // After a leading 0 no further digit is taken, so "01.5" stops at the 1, counts as integral
    // and is refused.
    if (text[pos] == '0')
        ++pos;
    else
        while (pos < text.size() && is_digit(text[pos])) ++pos;
    bool fraction = false;
    if (pos < text.size() && text[pos] == '.') {
        fraction = true;
        ++pos;
        if (pos >= text.size() || !is_digit(text[pos])) return false;
        while (pos < text.size() && is_digit(text[pos])) ++pos;
    }
    bool integral = !fraction;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        integral = false;
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
        if (pos >= text.size() || !is_digit(text[pos])) return false;
        while (pos < text.size() && is_digit(text[pos])) ++pos;
    }
    // Integers are read as integers by the general reader; leave them to it.
    if (integral) return false;
    // Parsing straight into a float would round once instead of twice and could, in rare cases,
    // differ in the last bit from what the general reader yields for the same text.
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data() + start, text.data() + pos, v);
    // Out of range: left to the general reader too.
    if (ec != std::errc() || end != text.data() + pos) return false;
    out = static_cast<float>(v);
    return true;
}

// `{"embedding":[n,n,...]` as this cache writes it; nothing on any other text.
std::optional<std::vector<float>> read_written_embedding(std::string_view text) {
    std::size_t pos = 0;
    if (!consume(text, pos, "{\"embedding\":[")) return std::nullopt;
    std::vector<float> out;
    // An empty array is a result holding no values, which differs from nothing: the caller does
    // not go on to the general reader.
    if (pos < text.size() && text[pos] == ']') return out;
    for (;;) {
        float f = 0;
        if (!consume_json_number(text, pos, f)) return std::nullopt;
        out.push_back(f);
        if (pos >= text.size()) return std::nullopt;
        // Returns at the closing bracket; the text after it is not looked at.
        if (text[pos] == ']') return out;
        if (text[pos] != ',') return std::nullopt;
        ++pos;
    }
}

}  // namespace

std::optional<std::vector<float>> read_leading_embedding(std::string_view text) {
    if (auto fast = read_written_embedding(text)) return fast;
    json::PullReader r(text);
    auto kind = r.peek_kind();
    if (!kind) return std::nullopt;
    // Both branches leave the reader standing before the embedding, so the array read below serves
    // either layout.
    if (*kind == json::ValueKind::Array) {
        if (!r.begin_array()) return std::nullopt;
        auto more = r.next_element();
        if (!more || !*more) return std::nullopt;
    } else if (*kind == json::ValueKind::Object) {
        if (!r.begin_object()) return std::nullopt;
        auto key = r.next_key();
        // Only the first key is examined. An entry that starts with "response" or an unknown
        // member gives nothing here, although `read_semantic_entry` can read it.
        if (!key || !*key || **key != "embedding") return std::nullopt;
    } else {
        return std::nullopt;
    }
    auto embedding = read_f32_array(r);
    if (!embedding) return std::nullopt;
    return std::move(*embedding);
}

Result<SemanticEntry> read_semantic_entry(std::string_view text) {
    // As with `kResponseFields`, the position is both the index used by the callback and the
    // element order of the array form.
    static constexpr std::array<std::string_view, 2> kFields = {"embedding", "response"};
    json::PullReader r(text);
    SemanticEntry out;
    auto read = read_record(r, kFields, "a semantic entry", [&](std::size_t i) -> Result<void> {
        if (i == 0) {
            auto e = read_f32_array(r);
            if (!e) return e.error();
            out.embedding = std::move(*e);
        } else {
            // The nested response may itself take either form, so
            // [[0.5],[200,"text/plain",[72,105]]] is a full entry with the body "Hi".
            auto resp = read_response_value(r);
            if (!resp) return resp.error();
            out.response = std::move(*resp);
        }
        return {};
    });
    if (!read) return read.error();
    // Checked once the outer record is complete, so text left over after the entry makes the whole
    // read fail.
    if (auto f = r.finish(); !f) return f.error();
    return out;
}

}  // namespace zarvex::gateway::cache
