#include "net/http/request_parser.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <emmintrin.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

namespace zarvex::net::http::detail {

using boost::system::error_code;
using error = beast_http::error;

namespace {

// absolute-form, as a proxy-style client sends it; the request reads its path after the
// authority.
bool is_absolute_form(std::string_view t) { return t.starts_with("http://") || t.starts_with("https://"); }

bool valid_target(beast_http::verb method, std::string_view t) {
    if (!t.empty() && t.front() == '/') return true;                // origin-form
    if (t == "*") return method == beast_http::verb::options;        // asterisk-form
    if (method == beast_http::verb::connect) return !t.empty();      // authority-form
    return is_absolute_form(t);
}

// The token characters of a field name.
constexpr std::array<bool, 256> token_chars = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

// The first byte of [pos, end) that is a control byte (below 0x20, or 0x7F), or `end`:
// sixteen bytes at a time, since a field value is most of a head.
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

// The first byte of [pos, end) that is not visible ASCII (0x21 to 0x7E), or `end`.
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

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && boost::beast::iequals(a, b);
}

}  // namespace

std::size_t RequestParser::put_head_fast(std::string_view data, std::size_t header_limit) {
    const std::size_t eom = data.substr(0, std::min(data.size(), header_limit)).find("\r\n\r\n");
    if (eom == std::string_view::npos) return 0;
    const char* p = data.data();
    const char* const end = p + eom + 2;  // after the last field's line ending

    // The request line.
    const char* q = p;
    while (q < end && *q >= 'A' && *q <= 'Z') ++q;
    if (q == end || *q != ' ' || q == p) return 0;
    const std::string_view method_str(p, static_cast<std::size_t>(q - p));
    const beast_http::verb method = beast_http::string_to_verb(method_str);
    if (method == beast_http::verb::unknown) return 0;
    p = ++q;
    q = find_outside_visible(q, end);
    if (q == end || *q != ' ' || q == p) return 0;
    const std::string_view target(p, static_cast<std::size_t>(q - p));
    if (!valid_target(method, target)) return 0;
    p = q + 1;
    if (end - p < 10 || std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') || p[8] != '\r' ||
        p[9] != '\n')
        return 0;
    const unsigned version = p[7] == '1' ? 11 : 10;
    p += 10;

    // The fields, checked in full before any is filed.
    struct Line {
        beast_http::field code;
        std::string_view name;
        std::string_view value;
    };
    std::array<Line, 48> lines;
    std::size_t count = 0;
    unsigned hosts = 0;
    bool close = false;
    bool keep = false;
    boost::optional<std::uint64_t> length;
    while (p < end) {
        if (count == lines.size()) return 0;
        q = static_cast<const char*>(std::memchr(p, ':', static_cast<std::size_t>(end - p)));
        if (!q || q == p) return 0;
        const std::string_view name(p, static_cast<std::size_t>(q - p));
        if (!std::all_of(name.begin(), name.end(), [](char c) { return token_chars[static_cast<unsigned char>(c)]; }))
            return 0;
        // Beast's lookup ignores bit 0x20 of every byte (a CR matches a hyphen), so the name is
        // checked before it is looked up.
        const beast_http::field code = beast_http::string_to_field(name);
        ++q;
        while (q < end && (*q == ' ' || *q == '\t')) ++q;
        const char* v = q;
        for (;;) {
            q = find_control(q, end);
            if (q == end || *q != '\t') break;
            ++q;
        }
        // A line ends in CRLF, and the next one (the head ends in CRLFCRLF) does not fold.
        if (q >= end || q[0] != '\r' || q[1] != '\n' || q[2] == ' ' || q[2] == '\t') return 0;
        const char* ve = q;
        while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t')) --ve;
        const std::string_view value(v, static_cast<std::size_t>(ve - v));
        if (name.size() > max_field_size || value.size() > max_field_size) return 0;
        switch (code) {
            case beast_http::field::host: ++hosts; break;
            case beast_http::field::connection:
                if (iequals(value, "close")) {
                    close = true;
                } else if (iequals(value, "keep-alive")) {
                    keep = true;
                } else {
                    return 0;
                }
                break;
            case beast_http::field::content_length: {
                if (length || value.empty() || value.size() > 19) return 0;
                std::uint64_t n = 0;
                for (char c : value) {
                    if (c < '0' || c > '9') return 0;
                    n = n * 10 + static_cast<std::uint64_t>(c - '0');
                }
                length = n;
                break;
            }
            case beast_http::field::transfer_encoding:
            case beast_http::field::upgrade:
            case beast_http::field::proxy_connection: return 0;
            default: break;
        }
        lines[count++] = Line{code, name, value};
        p = q + 2;
    }
    if (hosts > 1 || (hosts == 0 && version >= 11)) return 0;

    if (target_out_) {
        target_out_->assign(target);
    } else {
        msg_.target(boost::beast::string_view(target.data(), target.size()));
    }
    msg_.method(method);
    msg_.version(version);
    for (std::size_t i = 0; i < count; ++i) {
        const Line& l = lines[i];
        msg_.insert(l.code, boost::beast::string_view(l.name.data(), l.name.size()),
                    boost::beast::string_view(l.value.data(), l.value.size()));
    }
    fast_ = true;
    // HTTP/1.1 stays open unless told to close; HTTP/1.0 only when asked to stay.
    fast_keep_alive_ = version >= 11 ? !close : keep;
    fast_length_ = length;
    fast_left_ = length.value_or(0);
    return eom + 4;
}

std::size_t RequestParser::put_body_fast(const char* data, std::size_t size, error_code& ec) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, fast_left_));
    const std::size_t n = std::min(want, body_space_);
    if (n > 0) {
        std::memcpy(body_data_, data, n);
        body_data_ += n;
        body_space_ -= n;
        fast_left_ -= n;
    }
    ec = n == want ? error_code{} : error_code(error::need_buffer);
    return n;
}

void RequestParser::on_request_impl(beast_http::verb method, boost::beast::string_view method_str,
                                    boost::beast::string_view target, int version, error_code& ec) {
    if (!valid_target(method, std::string_view(target.data(), target.size()))) {
        ec = error::bad_target;
        return;
    }
    if (target_out_) {
        target_out_->assign(target.data(), target.size());
    } else {
        msg_.target(target);
    }
    if (method != beast_http::verb::unknown) {
        msg_.method(method);
    } else {
        msg_.method_string(method_str);
    }
    msg_.version(static_cast<unsigned>(version));
    ec = {};
}

void RequestParser::on_field_impl(beast_http::field name, boost::beast::string_view name_string,
                                  boost::beast::string_view value, error_code& ec) {
    ec = {};
    if (is_header_done()) {
        // A trailer: bounded, and never merged into the head the handler sees.
        trailer_bytes_ += name_string.size() + value.size() + 4;
        if (trailer_bytes_ > max_body_framing) ec = error::bad_field;
        return;
    }
    if (name_string.size() > max_field_size || value.size() > max_field_size) {
        ec = error::header_limit;
        return;
    }
    if (name == beast_http::field::host) ++hosts_;
    if (name == beast_http::field::transfer_encoding) transfer_encoding_ = true;
    try {
        msg_.insert(name, name_string, value);
    } catch (const std::exception&) {
        ec = error::header_limit;
    }
}

void RequestParser::on_header_impl(error_code& ec) {
    ec = {};
    // Exactly one Host in HTTP/1.1, at most one before.
    if (hosts_ > 1 || (hosts_ == 0 && msg_.version() >= 11)) {
        ec = error::bad_value;
        return;
    }
    // A transfer coding list must end in "chunked", or the body could be read two ways.
    if (transfer_encoding_ && !chunked()) ec = error::bad_transfer_encoding;
}

void RequestParser::on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions, error_code& ec) {
    ec = extensions.size() > max_chunk_extension ? error::bad_chunk_extension : error_code{};
}

std::size_t RequestParser::copy_body(boost::beast::string_view body, error_code& ec) {
    std::size_t n = std::min(body.size(), body_space_);
    if (n > 0) {
        std::memcpy(body_data_, body.data(), n);
        body_data_ += n;
        body_space_ -= n;
    }
    ec = n == body.size() ? error_code{} : error_code(error::need_buffer);
    return n;
}

bool has_obs_fold(std::string_view head) {
    std::size_t i = 0;
    for (;;) {
        i = head.find('\n', i);
        if (i == std::string_view::npos || i + 1 >= head.size()) return false;
        char c = head[i + 1];
        if (c == ' ' || c == '\t') return true;
        ++i;
    }
}

}  // namespace zarvex::net::http::detail
