/*
 * Turns a raw query string into typed values for a list of declared fields, or into the message of
 * the first failure met. The raw text is cut at "&" and "=" and only then decoded, so an escaped
 * separator stays part of its key or value. Each decoded value goes to the parser for its field's
 * kind, which writes its out parameter only on success. The typed getters then read what was
 * stored, and a failure message can be wrapped into a 400 response.
 */
#include "net/http/query.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace zarvex::net::http {

namespace {

// Gives -1 for a byte that is no hex digit, so the same call both tests and converts.
int hexv(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Copies `in` replacing each invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        // Stays 0 for a byte that can start no sequence, such as a lone continuation byte, and so
        // fails the check below.
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // 0xC0 and 0xC1 are not taken as lead bytes, since they could only start overlong
            // forms.
            len = 2, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07;
        }
        // The length is checked before the loop reads ahead, so a sequence cut off by the end of
        // the input is invalid, not read past.
        bool ok = len > 0 && i + len <= in.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(in[i + k]);
            if ((d & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // The bytes may have the right shape and still encode no valid character: overlong forms
        // (E0 80 80 gives 0, below 0x800), surrogates, and values above 0x10FFFF.
        if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
            ok = false;
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Passing the lead byte first guarantees progress. E2 82 followed by "a" becomes one
            // U+FFFD, and the "a" is then read afresh.
            ++i;
            // Skip the continuation bytes of a broken sequence as one replacement.
            while (i < in.size() && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80 && len > 1) {
                ++i;
                --len;
            }
        }
    }
    return out;
}

// Returns the error message, or nothing on success. One leading "+" is accepted but "-" is not; in
// a query the plus must come as "%2B", because a bare one has already been decoded to a space.
std::optional<std::string> parse_unsigned(std::string_view s, std::uint64_t& out) {
    if (s.empty()) return "cannot parse integer from empty string";
    std::size_t i = 0;
    if (s[0] == '+') {
        i = 1;
        if (s.size() == 1) return "invalid digit found in string";
    }
    std::uint64_t v = 0;
    bool overflow = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return "invalid digit found in string";
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests v * 10 + d against the maximum without computing it. The flag is kept instead of
        // returning at once, so a bad digit further on is still the error reported: twenty nines
        // and an "x" give "invalid digit", not "too large".
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        v = v * 10 + d;
    }
    if (overflow) return "number too large to fit in target type";
    out = v;
    return std::nullopt;
}

// Gathers the magnitude unsigned and applies the sign last, because the negative range reaches one
// further than the positive.
std::optional<std::string> parse_signed(std::string_view s, std::int64_t& out) {
    if (s.empty()) return "cannot parse integer from empty string";
    bool neg = s[0] == '-';
    std::string_view digits = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
    if (digits.empty()) return "invalid digit found in string";
    std::uint64_t mag = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return "invalid digit found in string";
        unsigned d = static_cast<unsigned>(c - '0');
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        mag = mag * 10 + d;
    }
    constexpr std::uint64_t max_pos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (neg) {
        if (overflow || mag > max_pos + 1) return "number too small to fit in target type";
        // The magnitude 9223372036854775808 does not fit a positive int64, so the minimum is given
        // directly instead of by negation.
        out = mag == max_pos + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
    } else {
        if (overflow || mag > max_pos) return "number too large to fit in target type";
        out = static_cast<std::int64_t>(mag);
    }
    return std::nullopt;
}

std::optional<std::string> parse_float(std::string_view s, double& out) {
    static constexpr const char* invalid = "invalid float literal";
    if (s.empty()) return "cannot parse float from empty string";
    for (char c : s) {
        // Only plain decimal forms (and inf/nan words): no white space, no hex.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 'x' || c == 'X' || c == '(') {
            return invalid;
        }
    }
    // strtod needs a terminated string, which a view does not promise.
    std::string tmp(s);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(tmp.c_str(), &end);
    // The whole text must be consumed: "1.5abc" stops at the "a" and is refused, as is text with
    // no number at all.
    if (end != tmp.c_str() + tmp.size()) return invalid;
    out = v;
    return std::nullopt;
}

}  // namespace

std::string form_decode(std::string_view in) {
    std::string raw;
    raw.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '+') {
            raw.push_back(' ');
        } else if (c == '%' && i + 2 < in.size() && hexv(in[i + 1]) >= 0 && hexv(in[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, "A". An incomplete or non-hex escape, such as "%4" at
            // the end or "%zz", is kept as it stands.
            raw.push_back(static_cast<char>(hexv(in[i + 1]) * 16 + hexv(in[i + 2])));
            i += 2;
        } else {
            raw.push_back(c);
        }
    }
    // UTF-8 is checked only after all escapes are decoded, since one character may span several of
    // them, as in "%C3%A9".
    return utf8_lossy(raw);
}

std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    // A trailing "&" leaves pos equal to the size, where substr still yields an empty part; empty
    // parts are skipped, so "a=1&&b" gives a=1 and b with an empty value.
    while (pos <= raw.size()) {
        std::size_t amp = raw.find('&', pos);
        std::string_view part = raw.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        if (!part.empty()) {
            std::size_t eq = part.find('=');
            if (eq == std::string_view::npos) {
                out.emplace_back(form_decode(part), std::string());
            } else {
                // Only the first "=" separates: "a=b=c" is key "a" with value "b=c".
                out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
            }
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return out;
}

// The pointer leads into `values_`, so it holds only until that vector changes.
const QueryValue* QueryValues::find(std::string_view key) const {
    for (auto& [k, v] : values_) {
        if (k == key) return &v;
    }
    return nullptr;
}

// The view refers to the stored string and must not outlive this object. Like the other getters,
// this gives nothing both for an absent key and for one stored as another kind; no conversion is
// made.
std::optional<std::string_view> QueryValues::string(std::string_view key) const {
    auto* v = find(key);
    if (auto* s = v ? std::get_if<std::string>(v) : nullptr) return std::string_view(*s);
    return std::nullopt;
}
std::optional<std::int64_t> QueryValues::integer(std::string_view key) const {
    auto* v = find(key);
    if (auto* s = v ? std::get_if<std::int64_t>(v) : nullptr) return *s;
    return std::nullopt;
}
std::optional<std::uint64_t> QueryValues::unsigned_integer(std::string_view key) const {
    auto* v = find(key);
    if (auto* s = v ? std::get_if<std::uint64_t>(v) : nullptr) return *s;
    return std::nullopt;
}
std::optional<double> QueryValues::number(std::string_view key) const {
    auto* v = find(key);
    if (auto* s = v ? std::get_if<double>(v) : nullptr) return *s;
    return std::nullopt;
}
std::optional<bool> QueryValues::boolean(std::string_view key) const {
    auto* v = find(key);
    if (auto* s = v ? std::get_if<bool>(v) : nullptr) return *s;
    return std::nullopt;
}

core::Result<QueryValues, std::string> extract_query(std::optional<std::string_view> raw,
                                                     std::span<const QueryField> fields) {
    QueryValues out;
    if (raw) {
        for (auto& [key, value] : parse_query_pairs(*raw)) {
            const QueryField* field = nullptr;
            for (auto& f : fields) {
                // If a key is declared more than once, the last declaration applies.
                if (f.key == key) field = &f;
            }
            if (!field) continue;
            // Checked before the value is parsed, so a repeated key is reported as a duplicate
            // even when its second value is malformed.
            if (out.find(key)) return core::Err{"duplicate field `" + key + "`"};
            std::optional<std::string> err;
            QueryValue v;
            switch (field->kind) {
            case QueryKind::String:
                v = value;
                break;
            case QueryKind::Integer: {
                std::int64_t n = 0;
                err = parse_signed(value, n);
                v = n;
                break;
            }
            case QueryKind::Unsigned: {
                std::uint64_t n = 0;
                err = parse_unsigned(value, n);
                v = n;
                break;
            }
            case QueryKind::Float: {
                double d = 0;
                err = parse_float(value, d);
                v = d;
                break;
            }
            case QueryKind::Boolean:
                if (value == "true") {
                    v = true;
                } else if (value == "false") {
                    v = false;
                } else {
                    err = "provided string was not `true` or `false`";
                }
                break;
            }
            if (err) return core::Err{std::move(*err)};
            out.values_.emplace_back(key, std::move(v));
        }
    }
    for (auto& f : fields) {
        // Runs even with no query at all, and only after every given value has parsed, so a bad
        // value is reported ahead of a missing key. A key with an empty value counts as present.
        if (f.required && !out.find(f.key)) return core::Err{"missing field `" + std::string(f.key) + "`"};
    }
    return out;
}

Response query_rejection(std::string_view message) {
    return Response::text(Status::bad_request, "Failed to deserialize query string: " + std::string(message));
}

}  // namespace zarvex::net::http
