/*
 * Walks JSON text with a single index, `pos_`, that only moves forward, and hands out one token at
 * a time or a whole value in one call. `peek_kind` skips whitespace and tells the next value from
 * its first byte; the typed reads build on it and then consume the token. Opening a container
 * pushes a frame, and `next_key`, `next_element` or `end_array` pops it at the closing bracket.
 * Between two calls of `next_key` or `next_element`, the caller must consume exactly one value.
 * Errors take their position from `pos_`, so where it stands when one is raised matters. A caller
 * that wants the whole text checked ends with `finish`.
 */
#include "core/json/pull_reader.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/json/fast_scan.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"

namespace zarvex::core::json {
namespace {

using fast::is_ws;
using fast::skip_plain_bytes;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

PullReader::PullReader(std::string_view input, std::size_t depth_limit) : in_(input), depth_limit_(depth_limit) {}

CoreError PullReader::error_at(std::size_t index, std::string_view message) const {
    // Line and column of the byte before `index` (serde_json's counting: column 0 at the
    // start of a line, the n-th byte of a line at column n).
    std::size_t line = 1, line_start = 0;
    // An index past the end is clamped: `peek_error` passes `pos_ + 1`, which is one too many when
    // `pos_` is already at the end.
    const std::size_t end = std::min(index, in_.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (in_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return CoreError::config(fmt::format("{} at line {} column {}", message, line, end - line_start));
}

// For a failure at the end of the input or one whose offending byte was already consumed.
// `peek_error` is for a byte looked at but not consumed, and counts it: for the text "x", `pos_`
// is still 0 and the column reported is 1. Swapping the two shifts the column by one.
CoreError PullReader::error(std::string_view message) const { return error_at(pos_, message); }
CoreError PullReader::peek_error(std::string_view message) const { return error_at(pos_ + 1, message); }

void PullReader::skip_ws() {
    while (pos_ < in_.size() && is_ws(in_[pos_])) ++pos_;
}

// Consumes nothing but whitespace, so it can be repeated before a read without changing the
// outcome. The first byte alone decides: "nul" is reported as Null here and refused only once its
// letters are matched.
Result<ValueKind> PullReader::peek_kind() {
    skip_ws();
    if (at_end()) return error("EOF while parsing a value");
    switch (peek()) {
        case 'n': return ValueKind::Null;
        case 't':
        case 'f': return ValueKind::Boolean;
        case '"': return ValueKind::String;
        case '{': return ValueKind::Object;
        case '[': return ValueKind::Array;
        default:
            if (peek() == '-' || is_digit(peek())) return ValueKind::Number;
            return peek_error("expected value");
    }
}

// Matches the letters after the first, which the caller has consumed. What follows the word is not
// looked at: "nullx" passes here, and the x is left for whichever check comes next.
Result<void> PullReader::expect_ident(std::string_view rest) {
    for (char c : rest) {
        if (at_end()) return error("EOF while parsing a value");
        if (in_[pos_] != c) {
            // The wrong byte is consumed first so that the column names it: "nux" fails at column
            // 3.
            ++pos_;
            return error("expected ident");
        }
        ++pos_;
    }
    return {};
}

Result<void> PullReader::read_null() {
    auto k = peek_kind();
    if (!k) return std::move(k).error();
    if (*k != ValueKind::Null) return peek_error("expected value");
    ++pos_;
    return expect_ident("ull");
}

Result<bool> PullReader::read_bool() {
    auto k = peek_kind();
    if (!k) return std::move(k).error();
    if (*k != ValueKind::Boolean) return peek_error("expected value");
    // Taken before `pos_` moves, since the first letter is what tells the two words apart.
    const bool v = peek() == 't';
    ++pos_;
    auto r = expect_ident(v ? "rue" : "alse");
    if (!r) return std::move(r).error();
    return v;
}

namespace {

// The power of ten of the first significant digit of a well-formed JSON number text that
// is not zero: 0 for "1.5", 2 for "123", -3 for "0.001", 5 for "1e5". The exponent is
// saturated so a long exponent cannot overflow.
std::int64_t decimal_order(const char* b, const char* e) {
    // The exponent stops growing once it reaches 2^40. The last step that is let through gives
    // less than ten times that, about 1.1e13, which leaves ample room in 64 bits for adding the
    // digit count.
    constexpr std::int64_t kLimit = std::int64_t{1} << 40;
    const char* p = b;
    if (p < e && *p == '-') ++p;
    std::int64_t order = 0;
    bool found = false;
    std::int64_t int_digits = 0;
    while (p < e && is_digit(*p)) {
        // Counts the integer digits after the first nonzero one, which is the power of ten of that
        // digit: in "123" the 1 sets `found`, then 2 and 3 bring the count to 2. Leading zeros
        // count for nothing.
        if (found) {
            ++int_digits;
        } else if (*p != '0') {
            found = true;
            int_digits = 0;
        }
        ++p;
    }
    if (found) order = int_digits;
    if (p < e && *p == '.') {
        ++p;
        std::int64_t frac_index = 0;
        while (p < e && is_digit(*p)) {
            ++frac_index;
            // Reached only when the integer part was all zeros. In "0.001" the 1 is the third
            // digit after the point, so the order is -3.
            if (!found && *p != '0') {
                found = true;
                order = -frac_index;
            }
            ++p;
        }
    }
    if (p < e && (*p == 'e' || *p == 'E')) {
        ++p;
        bool minus = false;
        if (p < e && (*p == '+' || *p == '-')) minus = *p++ == '-';
        std::int64_t exp = 0;
        while (p < e && is_digit(*p)) {
            if (exp < kLimit) exp = exp * 10 + (*p - '0');
            ++p;
        }
        // The exponent shifts the order found from the digits: "1000e-1" has 3 from its digits and
        // ends at 2.
        order += minus ? -exp : exp;
    }
    return order;
}

}  // namespace

// Checks the grammar byte by byte first and converts afterwards, so the conversion sees only
// well-formed text. `pos_` must be within the input, at the minus sign or the first digit. On
// success it is just past the number; a following byte that cannot belong to it, as the x in
// "12x", is left to the caller's next check.
Result<void> PullReader::scan_number(Number* out) {
    const std::size_t start = pos_;
    bool negative = false;
    if (in_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    if (at_end()) return error("EOF while parsing a value");
    if (!is_digit(peek())) return peek_error("invalid number");
    bool is_float = false;
    if (peek() == '0') {
        // A leading zero must stand alone in the integer part: "0", "0.5" and "0e1" go on, "01" is
        // refused.
        ++pos_;
        if (!at_end() && is_digit(peek())) return peek_error("invalid number");
    } else {
        while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && peek() == '.') {
        is_float = true;
        ++pos_;
        if (at_end()) return error("EOF while parsing a value");
        if (!is_digit(peek())) return peek_error("invalid number");
        while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        is_float = true;
        ++pos_;
        if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
        if (at_end()) return error("EOF while parsing a value");
        if (!is_digit(peek())) return peek_error("invalid number");
        while (!at_end() && is_digit(peek())) ++pos_;
    }
    // Without a target only the grammar is checked, so "1e999" passes here although it would be
    // refused with one.
    if (out == nullptr) return {};
    const char* b = in_.data() + start;
    const char* e = in_.data() + pos_;
    // Text with neither fraction nor exponent is kept as an exact integer while it fits 64 bits.
    // Beyond that it falls through to the double below: 18446744073709551615 stays U64,
    // 18446744073709551616 becomes F64 and may lose digits.
    if (!is_float) {
        if (negative) {
            std::int64_t v = 0;
            if (std::from_chars(b, e, v).ec == std::errc()) {
                // "-0" becomes unsigned zero, so I64 holds negative values only. "-0.0" does not
                // come this way and keeps its sign as a double.
                if (v == 0) {
                    out->kind = Number::Kind::U64;
                    out->u = 0;
                } else {
                    out->kind = Number::Kind::I64;
                    out->i = v;
                }
                return {};
            }
        } else {
            std::uint64_t v = 0;
            if (std::from_chars(b, e, v).ec == std::errc()) {
                out->kind = Number::Kind::U64;
                out->u = v;
                return {};
            }
        }
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is refused. Which one it is depends on the
        // value's magnitude, not on the exponent's sign (1000e-1 is large, 0.001e5 small).
        if (decimal_order(b, e) >= 0) return error("number out of range");
        // `from_chars` leaves `d` unchanged when out of range, so the zero is set here, with the
        // sign of the text. "1e-400" has order -400 and arrives here; "1e400" has order 400 and
        // was refused above.
        d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || !std::isfinite(d)) {
        return error("number out of range");
    }
    out->kind = Number::Kind::F64;
    out->f = d;
    return {};
}

Result<Number> PullReader::read_number() {
    auto k = peek_kind();
    if (!k) return std::move(k).error();
    if (*k != ValueKind::Number) return peek_error("invalid type");
    Number n;
    auto r = scan_number(&n);
    if (!r) return std::move(r).error();
    return n;
}

Result<void> PullReader::scan_string(bool keep) {
    // At the opening quote.
    ++pos_;
    // Every byte is checked whether or not the text is kept; `keep` only decides if `last_string_`
    // is set. Without escapes that is a view into the input and nothing is copied; with escapes it
    // views `scratch_`, which the next kept scan clears. `pos_` ends just past the closing quote.
    const std::size_t start = pos_;
    bool escaped = false;
    if (keep) scratch_.clear();
    // For the raw text a\nb, "a" is appended when the backslash is met, then the decoded newline,
    // and `run` moves to the b, which is appended at the closing quote.
    std::size_t run = start;  // start of the unescaped run not yet copied
    while (true) {
        pos_ = skip_plain_bytes(in_, pos_);
        if (at_end()) return error("EOF while parsing a string");
        const char c = in_[pos_];
        if (c == '"') {
            if (keep) {
                if (escaped) {
                    scratch_.append(in_.data() + run, pos_ - run);
                    last_string_ = scratch_;
                } else {
                    last_string_ = in_.substr(start, pos_ - start);
                }
            }
            ++pos_;
            return {};
        }
        // Compared as unsigned: where `char` is signed, bytes from 0x80 up would be negative and
        // pass for control characters.
        const auto uc = static_cast<unsigned char>(c);
        if (uc < 0x20) {
            ++pos_;
            return error("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (uc >= 0x80) {
            std::size_t n = 0;
            if (!text::decode_utf8_at(in_, pos_, n)) {
                ++pos_;
                return error("invalid unicode code point");
            }
            // The whole sequence is stepped over at once and stays part of the current run, to be
            // copied with it.
            pos_ += n;
            continue;
        }
        // An ordinary byte at which the skip above stopped: stepping over it keeps the loop
        // moving.
        if (c != '\\') {
            ++pos_;
            continue;
        }
        // An escape.
        if (keep) scratch_.append(in_.data() + run, pos_ - run);
        escaped = true;
        ++pos_;
        if (at_end()) return error("EOF while parsing a string");
        const char e = in_[pos_++];
        // Drops the character when nothing is kept, so that both modes go through the same checks
        // on escapes.
        auto put = [&](char ch) {
            if (keep) scratch_.push_back(ch);
        };
        switch (e) {
            case '"': put('"'); break;
            case '\\': put('\\'); break;
            case '/': put('/'); break;
            case 'b': put('\b'); break;
            case 'f': put('\f'); break;
            case 'n': put('\n'); break;
            case 'r': put('\r'); break;
            case 't': put('\t'); break;
            case 'u': {
                // Takes exactly four digits; a fifth is ordinary text. Each digit is consumed
                // before it is judged, so the error position includes the bad one.
                auto hex4 = [&](std::uint32_t& v) -> Result<void> {
                    v = 0;
                    for (int i = 0; i < 4; ++i) {
                        if (at_end()) return error("EOF while parsing a string");
                        const int h = core::text::hex_value(in_[pos_++]);
                        if (h < 0) return error("invalid escape");
                        v = v * 16 + static_cast<std::uint32_t>(h);
                    }
                    return {};
                };
                std::uint32_t cp = 0;
                if (auto r = hex4(cp); !r) return std::move(r).error();
                // The second half of a surrogate pair cannot come first.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (at_end()) return error("unexpected end of hex escape");
                    if (in_[pos_] != '\\') {
                        ++pos_;
                        return error("lone leading surrogate in hex escape");
                    }
                    ++pos_;
                    if (at_end()) return error("unexpected end of hex escape");
                    if (in_[pos_] != 'u') {
                        ++pos_;
                        return error("lone leading surrogate in hex escape");
                    }
                    ++pos_;
                    std::uint32_t lo = 0;
                    if (auto r = hex4(lo); !r) return std::move(r).error();
                    if (lo < 0xDC00 || lo > 0xDFFF) return error("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                if (keep) text::append_utf8(scratch_, cp);
                break;
            }
            default:
                return error("invalid escape");
        }
        // The next run starts after the whole escape, both halves of a pair included, so no raw
        // escape text reaches the result.
        run = pos_;
    }
}

// The view returned may point into `scratch_`: copy it before the next `read_string`, `next_key`
// or `read_value` if it has to last.
Result<std::string_view> PullReader::read_string() {
    auto k = peek_kind();
    if (!k) return std::move(k).error();
    if (*k != ValueKind::String) return peek_error("invalid type");
    auto r = scan_string(true);
    if (!r) return std::move(r).error();
    return last_string_;
}

// The byte at `pos_` must already be known to be the opening bracket, as it is stepped over
// unseen. At most `depth_limit_ - 1` containers can be open at once: with a limit of 3 a third one
// is refused, and with 0 or 1 even the first. The test comes before the step so that the error
// points at the bracket.
Result<void> PullReader::enter(bool array) {
    if (frames_.size() + 1 >= depth_limit_) return peek_error("recursion limit exceeded");
    ++pos_;
    frames_.push_back(Frame{array, true});
    return {};
}

Result<void> PullReader::begin_object() {
    auto k = peek_kind();
    if (!k) return std::move(k).error();
    if (*k != ValueKind::Object) return peek_error("invalid type");
    return enter(false);
}

Result<void> PullReader::begin_array() {
    auto k = peek_kind();
    if (!k) return std::move(k).error();
    if (*k != ValueKind::Array) return peek_error("invalid type");
    return enter(true);
}

// Needs an open object as the innermost container. An empty optional means the object has ended
// and its frame is gone; otherwise `pos_` is just past the colon, where whitespace may still
// precede the value. The key obeys the same lifetime as the result of `read_string`.
Result<std::optional<std::string_view>> PullReader::next_key() {
    Frame& f = frames_.back();
    skip_ws();
    if (at_end()) return error("EOF while parsing an object");
    if (peek() == '}') {
        ++pos_;
        frames_.pop_back();
        return std::optional<std::string_view>{};
    }
    if (!f.first) {
        if (peek() != ',') return peek_error("expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (at_end()) return error("EOF while parsing a value");
    }
    f.first = false;
    // Only a comma can lead here, as in {"a":1,}: the brace of an empty object was handled above.
    if (peek() == '}') return peek_error("trailing comma");
    if (peek() != '"') return peek_error("key must be a string");
    auto s = scan_string(true);
    if (!s) return std::move(s).error();
    // Noted before the whitespace and the colon move `pos_` away from the key.
    key_end_ = pos_;
    skip_ws();
    if (at_end()) return error("EOF while parsing an object");
    if (peek() != ':') return peek_error("expected `:`");
    ++pos_;
    return std::optional<std::string_view>{last_string_};
}

// True leaves `pos_` at the element for the caller to consume; false means the array has closed
// and its frame is popped.
Result<bool> PullReader::next_element() {
    Frame& f = frames_.back();
    skip_ws();
    if (at_end()) return error("EOF while parsing a list");
    if (peek() == ']') {
        ++pos_;
        frames_.pop_back();
        return false;
    }
    // Before the first element no comma is expected or consumed: for "[,1]" this returns true and
    // the read of the element then refuses the comma.
    if (!f.first) {
        if (peek() != ',') return peek_error("expected `,` or `]`");
        ++pos_;
        skip_ws();
        if (at_end()) return error("EOF while parsing a value");
        if (peek() == ']') return peek_error("trailing comma");
    }
    f.first = false;
    return true;
}

// For a caller that has taken all the elements it wants: only the closing bracket is accepted.
// After the 1 of "[1,2]" the comma is stepped over and the 2 is reported as trailing characters,
// while "[1,]" is reported as a trailing comma.
Result<void> PullReader::end_array() {
    skip_ws();
    if (at_end()) return error("EOF while parsing a list");
    if (peek() == ']') {
        ++pos_;
        frames_.pop_back();
        return {};
    }
    if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == ']') return peek_error("trailing comma");
    }
    return peek_error("trailing characters");
}

Result<void> PullReader::skip_value(bool within_budget) {
    // Most values are well formed and shallow: stepped over by the tight scanner, read
    // below only when it gives up (and then with this reader's exact refusals).
    skip_ws();
    if (!at_end()) {
        std::size_t budget = kDefaultDepthLimit;
        // The room left under the limit, equal to what the loop below allows: with a limit of 128
        // and 3 open frames it is 124. The comparison comes first because the unsigned subtraction
        // would otherwise wrap to a huge budget.
        if (within_budget) budget = depth_limit_ > frames_.size() + 1 ? depth_limit_ - frames_.size() - 1 : 0;
        if (const std::size_t end = fast::value_end(in_, pos_, budget); end != fast::kGiveUp) {
            // `pos_` moves only on success, so after giving up the loop below starts at the same
            // value.
            pos_ = end;
            return {};
        }
    }
    // Iterative: a stack of open containers, kept between calls ('{' or '[' and whether
    // the container still waits for its first item).
    auto& stack = skip_stack_;
    // A skip that ended in an error can have left entries behind.
    stack.clear();
    while (true) {
        // Read one value start.
        auto k = peek_kind();
        if (!k) return std::move(k).error();
        switch (*k) {
            case ValueKind::Null: {
                ++pos_;
                if (auto r = expect_ident("ull"); !r) return r;
                break;
            }
            case ValueKind::Boolean: {
                const bool t = peek() == 't';
                ++pos_;
                if (auto r = expect_ident(t ? "rue" : "alse"); !r) return r;
                break;
            }
            case ValueKind::Number: {
                // Read as `read_value` reads it, a value out of range is refused too.
                Number n;
                // Passing no target leaves the range unchecked when the caller did not ask for the
                // budget.
                if (auto r = scan_number(within_budget ? &n : nullptr); !r) return r;
                break;
            }
            case ValueKind::String:
                if (auto r = scan_string(false); !r) return r;
                break;
            case ValueKind::Object:
            case ValueKind::Array:
                // Containers the reader already has open count together with those opened by this
                // skip. Without the budget the loop sets no depth limit; nesting grows `stack`,
                // not the call stack.
                if (within_budget && frames_.size() + stack.size() + 1 >= depth_limit_)
                    return peek_error("recursion limit exceeded");
                stack.push_back(SkipFrame{peek() == '{', true});
                ++pos_;
                break;
        }
        // Advance to the next value start, closing finished containers.
        while (!stack.empty()) {
            // Runs after each scalar and each opening bracket. It closes every container that ends
            // here, as both do after the 1 in "[[1]]", or leaves `pos_` at the start of the next
            // value. An empty container is closed on the first turn, as its close is tested before
            // anything else.
            const bool obj = stack.back().object;
            skip_ws();
            if (at_end()) return error(obj ? "EOF while parsing an object" : "EOF while parsing a list");
            const char close = obj ? '}' : ']';
            if (peek() == close) {
                ++pos_;
                stack.pop_back();
                continue;
            }
            if (!stack.back().first) {
                if (peek() != ',') return peek_error(obj ? "expected `,` or `}`" : "expected `,` or `]`");
                ++pos_;
                skip_ws();
                if (at_end()) return error("EOF while parsing a value");
                if (peek() == close) return peek_error("trailing comma");
            }
            stack.back().first = false;
            if (obj) {
                if (peek() != '"') return peek_error("key must be a string");
                // Names are checked but not kept, so a repeated one goes unnoticed here.
                if (auto r = scan_string(false); !r) return r;
                skip_ws();
                if (at_end()) return error("EOF while parsing an object");
                if (peek() != ':') return peek_error("expected `:`");
                ++pos_;
            }
            break;  // a value follows
        }
        // Nothing is open any more: the value was a scalar, or its outermost container has just
        // closed.
        if (stack.empty()) return {};
    }
}

// Builds the value in place: containers are filled through references (no tree is moved
// per level) and each member name is looked up once.
Result<void> PullReader::read_into(nlohmann::json& out, bool refuse_duplicates) {
    skip_ws();
    if (at_end()) return error("EOF while parsing a value");
    switch (peek()) {
        case 'n':
            ++pos_;
            if (auto r = expect_ident("ull"); !r) return r;
            out = nullptr;
            return {};
        case 't':
        case 'f': {
            const bool value = peek() == 't';
            ++pos_;
            if (auto r = expect_ident(value ? "rue" : "alse"); !r) return r;
            out = value;
            return {};
        }
        case '"':
            // The text is copied into the tree, because `last_string_` may view a buffer that the
            // next string overwrites.
            if (auto r = scan_string(true); !r) return r;
            out = nlohmann::json::string_t(last_string_);
            return {};
        case '[': {
            // Entering before recursing is what bounds the recursion: a document nested past the
            // limit is refused before the next call is made.
            if (auto r = enter(true); !r) return r;
            out = nlohmann::json::array();
            auto& items = *out.get_ptr<nlohmann::json::array_t*>();
            while (true) {
                auto more = next_element();
                if (!more) return std::move(more).error();
                if (!*more) return {};
                // The element is added as null and then filled in place. The nested call grows
                // only containers inside it, so the reference from `back()` stays valid
                // throughout.
                items.emplace_back();
                if (auto r = read_into(items.back(), refuse_duplicates); !r) return r;
            }
        }
        case '{': {
            if (auto r = enter(false); !r) return r;
            out = nlohmann::json::object();
            auto& members = *out.get_ptr<nlohmann::json::object_t*>();
            while (true) {
                auto key = next_key();
                if (!key) return std::move(key).error();
                if (!*key) return {};
                // The key is copied here, before reading the value can overwrite it. The slot
                // stays valid meanwhile, since the nested call changes only what is inside its
                // value.
                auto [slot, inserted] = members.try_emplace(std::string(**key));
                if (!inserted) {
                    // Raised before the second value is read, so a duplicate is reported ahead of
                    // any error in that value.
                    if (refuse_duplicates) return key_error(fmt::format("duplicate field `{}`", slot->first));
                    slot->second = nullptr;  // the last one wins
                }
                if (auto r = read_into(slot->second, refuse_duplicates); !r) return r;
            }
        }
        default: {
            // Tested here so that a stray byte is reported as "expected value"; `scan_number`
            // would call it an invalid number.
            if (peek() != '-' && !is_digit(peek())) return peek_error("expected value");
            Number n;
            if (auto r = scan_number(&n); !r) return r;
            // The kind carries over to the tree: 1 is stored as an unsigned integer, -1 as a
            // signed one and 1.0 as a double.
            switch (n.kind) {
                case Number::Kind::U64: out = n.u; break;
                case Number::Kind::I64: out = n.i; break;
                case Number::Kind::F64: out = n.f; break;
            }
            return {};
        }
    }
}

// Stops right after the value, so for "1 2" it returns 1 and leaves the rest unread. A failure
// returns only the error; the partly filled tree is dropped.
Result<nlohmann::json> PullReader::read_value(bool refuse_duplicates) {
    nlohmann::json out;
    if (auto r = read_into(out, refuse_duplicates); !r) return std::move(r).error();
    return out;
}


// Called once the top-level value is consumed. Only whitespace may remain; without this call "{}
// x" would be accepted.
Result<void> PullReader::finish() {
    skip_ws();
    if (!at_end()) return peek_error("trailing characters");
    return {};
}

}  // namespace zarvex::core::json
