#include "proxy/translation/sse.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json/writer.hpp"
#include "core/text/utf8.hpp"

namespace zarvex::proxy::translation {

using namespace std::string_view_literals;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Bytes at s[i] that form a valid sequence (n > 0), or the length of the longest valid
// prefix of one that breaks off (returned negated, at least 1 byte).
long utf8_step(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return -static_cast<long>(k);
        const auto b = static_cast<unsigned char>(s[i + k]);
        const bool ok = k == 1 ? (b >= lo && b <= hi) : is_cont(b);
        if (!ok) return -static_cast<long>(k);
    }
    return static_cast<long>(need + 1);
}

}  // namespace

bool sse_text_is_valid(std::string_view bytes) {
    // An event stream is nearly all ASCII: sixty-four bytes at a time with one test, then the
    // general check from the first block that holds another byte (an ASCII byte ends no
    // sequence, so the check may start there).
    std::size_t pos = 0;
#if defined(__SSE2__)
    const char* d = bytes.data();
    const auto load = [](const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
    const std::size_t n = bytes.size();
    for (; pos + 64 <= n; pos += 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(load(d + pos), load(d + pos + 16)),
                                         _mm_or_si128(load(d + pos + 32), load(d + pos + 48)));
        if (_mm_movemask_epi8(any) != 0) break;
    }
    // Fewer than 64 bytes left: sixteen at a time, the last sixteen overlapping, one test.
    if (pos + 64 > n && n >= 16) {
        __m128i any = load(d + n - 16);
        for (std::size_t at = pos; at + 16 < n; at += 16) any = _mm_or_si128(any, load(d + at));
        if (_mm_movemask_epi8(any) == 0) return true;
    }
#endif
    return core::text::is_valid_utf8(bytes.substr(pos));
}

std::string decode_sse_text(std::string_view bytes) {
    if (core::text::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const long n = utf8_step(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append(kReplacement);
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

void read_sse_block(std::string_view text, SseBlock& block, bool one_line) {
    block.event.reset();
    block.data_storage.clear();
    // The usual block: one "data: " line whose payload has no space around it.
    constexpr std::string_view kData = "data: ";
    if (one_line && text.size() > kData.size() && text.starts_with(kData) && !is_space(text[kData.size()]) &&
        !is_space(text.back())) {
        block.data = text.substr(kData.size());
        return;
    }
    block.data = {};
    bool have_data = false;
    bool joined = false;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = one_line ? std::string_view::npos : text.find('\n', pos);
        std::string_view line;
        if (nl == std::string_view::npos) {
            if (pos == text.size()) break;  // text ended with "\n": no further line
            line = text.substr(pos);
            pos = text.size() + 1;
        } else {
            line = text.substr(pos, nl - pos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            pos = nl + 1;
        }
        if (line.size() >= 5 && line.compare(0, 5, "data:") == 0) {
            std::string_view v = trim(line.substr(5));
            if (!have_data) {
                block.data = v;
                have_data = true;
            } else {
                if (!joined) {
                    block.data_storage.assign(block.data);
                    joined = true;
                }
                block.data_storage.push_back('\n');
                block.data_storage.append(v);
            }
        } else if (!block.event && line.size() >= 6 && line.compare(0, 6, "event:") == 0) {
            block.event = trim(line.substr(6));
        }
    }
    if (joined) block.data = block.data_storage;
}

std::string sse_data_payload(std::string_view text) {
    SseBlock block;
    read_sse_block(text, block);
    return std::string(block.data);
}

Frame write_sse_event(std::optional<std::string_view> name, const Value& data) {
    Frame out;
    out.reserve(512);
    if (name) {
        out.append("event: "sv);
        out.append(*name);
        out.push_back('\n');
    }
    out.append("data: "sv);
    core::json::append_value(out, data);
    out.append("\n\n"sv);
    return out;
}

void append_sse_event(Frames& out, std::optional<std::string_view> name, const Value& data) {
    out.push_back(write_sse_event(name, data));
}

Frame& begin_frame(Frames& out, std::string_view head, std::size_t extra) {
    Frame& f = out.emplace_back();
    f.reserve(head.size() + extra + 64);
    f.append(head);
    return f;
}

void append_count(Frame& f, std::uint64_t n) {
    // Block and output indexes are mostly a single digit.
    if (n < 10) {
        f.push_back(static_cast<char>('0' + n));
        return;
    }
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    f.append(buf, r.ptr);
}

namespace {

// The bytes of a word (of eight or four) that a JSON string holds as they are: a byte below
// 0x20 or from 0x80 sets its high bit in `(w - 0x20...) | w` (exact while no byte has it set
// already), a quote or a backslash turns a byte of `w ^ c...` zero.
// The lowest byte marked is the first that is not such a byte (marks above it may be false:
// a borrow runs up from it), so the mask also tells where the plain bytes end.
template <class Word>
Word nonplain_marks(const char* at) {
    constexpr Word kOnes = static_cast<Word>(0x0101010101010101ULL);
    constexpr Word kHighs = static_cast<Word>(0x8080808080808080ULL);
    Word w;
    std::memcpy(&w, at, sizeof w);
    const auto zero_byte = [](Word x) { return static_cast<Word>((x - kOnes) & ~x & kHighs); };
    return (((w - kOnes * 0x20) | w) & kHighs) | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'));
}

template <class Word>
bool plain_word(const char* at) {
    return nonplain_marks<Word>(at) == 0;
}

}  // namespace

bool is_plain_json_text(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
#if defined(__SSE2__)
    // Sixteen bytes a turn, the last sixteen overlapping those before, the marks of all
    // tested once: a signed byte below 0x20 is a control byte or one from 0x80.
    if (n >= 16) {
        const __m128i below = _mm_set1_epi8(0x20);
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const auto marks = [&](const char* at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            return _mm_or_si128(_mm_cmpgt_epi8(below, v), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        };
        __m128i bad = marks(p + n - 16);
        for (std::size_t i = 0; i + 16 < n; i += 16) bad = _mm_or_si128(bad, marks(p + i));
        return _mm_movemask_epi8(bad) == 0;
    }
#endif
    // Words that overlap where the length is no multiple of theirs.
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (!plain_word<std::uint64_t>(p + i)) return false;
        return plain_word<std::uint64_t>(p + n - 8);
    }
    if (n >= 4) return plain_word<std::uint32_t>(p) && plain_word<std::uint32_t>(p + n - 4);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    }
    return true;
}

namespace {

// The plain bytes at the start of a short text, word by word; out of line, so that the
// usual texts' scan keeps its registers.
[[gnu::noinline]] std::size_t plain_prefix_by_words(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    if (n < 8) {
        std::size_t i = 0;
        for (; i < n; ++i) {
            const auto c = static_cast<unsigned char>(p[i]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        }
        return i;
    }
    // Word by word, the last one overlapping those before (whose bytes are plain).
    for (std::size_t i = 0;; i += 8) {
        if (i + 8 > n) i = n - 8;
        if (const std::uint64_t marks = nonplain_marks<std::uint64_t>(p + i)) {
            return i + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
        }
        if (i + 8 == n) return n;
    }
}

}  // namespace

std::size_t plain_json_prefix(std::string_view text) {
#if defined(__SSE2__)
    // Sixteen bytes a turn, the last sixteen overlapping those before: a signed byte below
    // 0x20 is a control byte or one from 0x80.
    const char* p = text.data();
    const std::size_t n = text.size();
    if (n >= 16) {
        const __m128i below = _mm_set1_epi8(0x20);
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        for (std::size_t i = 0;; i += 16) {
            if (i + 16 > n) i = n - 16;
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i bad = _mm_or_si128(_mm_cmpgt_epi8(below, v),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
            if (const int marks = _mm_movemask_epi8(bad)) {
                return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(marks)));
            }
            if (i + 16 == n) return n;
        }
    }
#endif
    return plain_prefix_by_words(text);
}

void append_json_text(Frame& f, std::string_view text) {
    if (!is_plain_json_text(text)) {
        core::json::append_string(f, text);
        return;
    }
    const std::size_t at = f.size();
    f.resize(at + text.size() + 2);
    char* p = f.data() + at;
    *p++ = '"';
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '"';
}

void append_or_null(Frame& f, const Value* v) {
    if (v) {
        core::json::append_value(f, *v);
    } else {
        f.append("null"sv);
    }
}

core::CoreError sse_overflow_error(std::size_t max_pending) {
    return core::CoreError::upstream("event stream: an event exceeds " + std::to_string(max_pending) +
                                     " bytes without ending");
}

bool SseSplitter::next_block(std::string_view text, std::size_t& end, std::size_t& sep, bool& one_line) {
    const std::size_t n = text.size();
    if (n - head_ < 2) return false;
    // Line feed by line feed: one that starts no "\n\n" tells the block has several lines.
    const char* d = text.data();
    for (std::size_t from = lf_from_; from < n;) {
        const void* hit = std::memchr(d + from, '\n', n - from);
        if (!hit) break;
        const std::size_t p = static_cast<std::size_t>(static_cast<const char*>(hit) - d);
        if (p + 1 == n) break;  // a "\n\n" the next bytes may complete
        if (d[p + 1] == '\n') {
            end = p;
            sep = 2;
            lf_from_ = p;
            one_line = !lone_lf_;
            return true;
        }
        lone_lf_ = true;
        from = p + 1;
    }
    lf_from_ = n - 1;
    one_line = false;
    if (n - head_ < 4) return false;
    const std::size_t q = text.find("\r\n\r\n", crlf_from_);
    if (q != std::string::npos) {
        end = q;
        sep = 4;
        return true;
    }
    crlf_from_ = n - 3;
    return false;
}

void SseSplitter::compact() {
    if (head_ == 0) return;
    buf_.erase(0, head_);
    lf_from_ -= head_;
    crlf_from_ -= head_;
    head_ = 0;
}

void SseSplitter::keep_rest(std::string_view piece) {
    buf_.assign(piece.substr(head_));
    lf_from_ -= head_;
    crlf_from_ -= head_;
    head_ = 0;
}

std::string SseSplitter::take_pending() {
    std::string out = buf_.substr(head_);
    buf_.clear();
    head_ = lf_from_ = crlf_from_ = 0;
    lone_lf_ = false;
    return out;
}

}  // namespace zarvex::proxy::translation
