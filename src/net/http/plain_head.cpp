#include "net/http/plain_head.hpp"

#include <algorithm>
#include <cstring>

#include <emmintrin.h>

#include "core/text/ascii.hpp"

namespace zarvex::net::http::detail {

namespace beast_http = boost::beast::http;

namespace {

// The token characters of a field name.
constexpr std::array<bool, 256> token_chars = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

// The first byte of [pos, end) that is a control byte (below 0x20, or 0x7F), or `end`.
const char* find_control(const char* pos, const char* end) {
    const __m128i low = _mm_set1_epi8(0x1F);
    const __m128i del = _mm_set1_epi8(0x7F);
    while (end - pos >= 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pos));
        const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(b, low), low), _mm_cmpeq_epi8(b, del));
        if (const int mask = _mm_movemask_epi8(hit)) return pos + __builtin_ctz(static_cast<unsigned>(mask));
        pos += 16;
    }
    while (pos < end && static_cast<unsigned char>(*pos) > 0x1F && *pos != 0x7F) ++pos;
    return pos;
}

// The fields the quick paths look at, recognised by name; any other name is `unknown` here
// and has its code looked up only when someone asks (see `Fields::Field::name`). Over token
// characters Beast's lookup finds each of these for exactly the names equal to it without
// case.
beast_http::field special_field(std::string_view name) {
    using core::text::ascii_iequals;
    switch (name.size()) {
        case 4: return ascii_iequals(name, "host") ? beast_http::field::host : beast_http::field::unknown;
        case 7: return ascii_iequals(name, "upgrade") ? beast_http::field::upgrade : beast_http::field::unknown;
        case 10: return ascii_iequals(name, "connection") ? beast_http::field::connection : beast_http::field::unknown;
        case 14:
            return ascii_iequals(name, "content-length") ? beast_http::field::content_length
                                                         : beast_http::field::unknown;
        case 16:
            return ascii_iequals(name, "proxy-connection") ? beast_http::field::proxy_connection
                                                           : beast_http::field::unknown;
        case 17:
            return ascii_iequals(name, "transfer-encoding") ? beast_http::field::transfer_encoding
                                                            : beast_http::field::unknown;
        default: return beast_http::field::unknown;
    }
}

}  // namespace

const char* find_outside_visible(const char* pos, const char* end) {
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i tilde = _mm_set1_epi8(0x7E);
    while (end - pos >= 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pos));
        const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(b, space), space),
                                         _mm_xor_si128(_mm_cmpeq_epi8(_mm_min_epu8(b, tilde), b), _mm_set1_epi8(-1)));
        if (const int mask = _mm_movemask_epi8(hit)) return pos + __builtin_ctz(static_cast<unsigned>(mask));
        pos += 16;
    }
    while (pos < end && *pos > ' ' && *pos < 0x7F) ++pos;
    return pos;
}

const char* plain_line_end(const char* pos, const char* end) {
    for (;;) {
        pos = find_control(pos, end);
        if (pos == end || *pos != '\t') break;
        ++pos;
    }
    // The head ends in CRLFCRLF, so the two bytes after a CR before `end` are there.
    if (pos >= end || pos[0] != '\r' || pos[1] != '\n' || pos[2] == ' ' || pos[2] == '\t') return nullptr;
    return pos;
}

bool read_plain_fields(const char* p, const char* end, PlainFields& out) {
    while (p < end) {
        if (out.count == out.lines.size()) return false;
        const char* q = static_cast<const char*>(std::memchr(p, ':', static_cast<std::size_t>(end - p)));
        if (!q || q == p) return false;
        const std::string_view name(p, static_cast<std::size_t>(q - p));
        if (!std::all_of(name.begin(), name.end(), [](char c) { return token_chars[static_cast<unsigned char>(c)]; }))
            return false;
        const beast_http::field code = special_field(name);
        ++q;
        while (q < end && (*q == ' ' || *q == '\t')) ++q;
        const char* v = q;
        q = plain_line_end(q, end);
        if (!q) return false;
        const char* ve = q;
        while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t')) --ve;
        const std::string_view value(v, static_cast<std::size_t>(ve - v));
        if (name.size() > max_field_size || value.size() > max_field_size) return false;
        switch (code) {
            case beast_http::field::host: ++out.hosts; break;
            case beast_http::field::connection:
                if (core::text::ascii_iequals(value, "close")) {
                    out.close = true;
                } else if (core::text::ascii_iequals(value, "keep-alive")) {
                    out.keep_alive = true;
                } else {
                    return false;
                }
                break;
            case beast_http::field::content_length: {
                if (out.content_length || value.empty() || value.size() > 19) return false;
                std::uint64_t n = 0;
                for (char c : value) {
                    if (c < '0' || c > '9') return false;
                    n = n * 10 + static_cast<std::uint64_t>(c - '0');
                }
                out.content_length = n;
                break;
            }
            case beast_http::field::transfer_encoding:
            case beast_http::field::upgrade:
            case beast_http::field::proxy_connection: return false;
            default: break;
        }
        out.lines[out.count++] = PlainFields::Line{code, name, value};
        p = q + 2;
    }
    return true;
}

}  // namespace zarvex::net::http::detail
