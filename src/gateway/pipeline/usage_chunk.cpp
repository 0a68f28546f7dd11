#include "gateway/pipeline/usage_chunk.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/json/fast_scan.hpp"
#include "core/json/outline.hpp"
#include "proxy/translation/json_body.hpp"
#include "proxy/translation/sse.hpp"

namespace zarvex::gateway::pipeline {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Events end at a blank line: "\n\n", or with "\r\n" line ends "\r\n\r\n" (any "\n\r\n").

// Where the first event that ends at or after `from` ends (after its blank line), or npos.
// `line_start`: the byte before `from` was a line feed.
std::size_t event_end(std::string_view s, std::size_t from, bool line_start = false) {
    if (line_start && from < s.size()) {
        if (s[from] == '\n') return from + 1;
        if (s[from] == '\r' && from + 1 < s.size() && s[from + 1] == '\n') return from + 2;
    }
    for (std::size_t lf = s.find('\n', from); lf != npos; lf = s.find('\n', lf + 1)) {
        if (lf + 1 < s.size() && s[lf + 1] == '\n') return lf + 2;
        if (lf + 2 < s.size() && s[lf + 1] == '\r' && s[lf + 2] == '\n') return lf + 3;
    }
    return npos;
}

// True when the line feed at `lf` ends a blank line. An event starts at `from`: what came
// before it ended with a line feed.
bool ends_blank_line(std::string_view s, std::size_t lf, std::size_t from) {
    if (lf == from || s[lf - 1] == '\n') return true;
    return s[lf - 1] == '\r' && (lf - 1 == from || s[lf - 2] == '\n');
}

// The last line feed in [floor, before), or npos: a vector search, where rfind steps byte by byte.
std::size_t last_line_feed(std::string_view s, std::size_t floor, std::size_t before) {
    if (before <= floor) return npos;
    const void* hit = ::memrchr(s.data() + floor, '\n', before - floor);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data()) : npos;
}

// Where the last event that ends before `before` ends, not before `from`; `from` when none
// does. No event ends before `floor`, which bounds the search.
std::size_t last_event_end(std::string_view s, std::size_t from, std::size_t before, std::size_t floor = 0) {
    floor = std::max(floor, from);
    std::size_t at = before;
    while (at > floor) {
        const std::size_t lf = last_line_feed(s, floor, at);
        if (lf == npos) break;
        if (ends_blank_line(s, lf, from)) return lf + 1;
        at = lf;
    }
    return from;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// True when the "]" at `close` ends a "choices" array written empty.
bool closes_empty_choices(std::string_view s, std::size_t close, std::size_t from) {
    constexpr std::string_view kName = "\"choices\"";
    std::size_t p = close;
    auto back = [&](char expected) {
        while (p > from && is_blank(s[p - 1])) --p;
        if (p == from || s[p - 1] != expected) return false;
        --p;
        return true;
    };
    if (!back('[') || !back(':')) return false;
    while (p > from && is_blank(s[p - 1])) --p;
    return p >= from + kName.size() && s.substr(p - kName.size(), kName.size()) == kName;
}

std::size_t skip_json_ws(std::string_view s, std::size_t p) {
    while (p < s.size() && (is_blank(s[p]) || s[p] == '\r' || s[p] == '\n')) ++p;
    return p;
}

// Where the values of a chunk's top-level "choices" and "usage" start (the last of each), by
// the tight scanner over the object that opens at `start`, its other values stepped over;
// false when it gives up (a name with an escape among them). At most `max_open` containers
// are open at once.
// `usage_places`: how many members are named "usage", "message" or "response".
bool quick_chunk_members(std::string_view data, std::size_t start, std::size_t max_open, std::size_t& choices,
                         std::size_t& usage, std::size_t& usage_places) {
    namespace fast = core::json::fast;
    std::size_t c = npos, u = npos, places = 0;
    const std::size_t end = fast::object_members(data, start, [&](std::string_view name, std::size_t at) {
        if (name.size() == 7 && std::memcmp(name.data(), "choices", 7) == 0) c = at;
        if (name.size() == 5 && std::memcmp(name.data(), "usage", 5) == 0) {
            u = at;
            ++places;
        }
        if ((name.size() == 7 && std::memcmp(name.data(), "message", 7) == 0) ||
            (name.size() == 8 && std::memcmp(name.data(), "response", 8) == 0))
            ++places;
        return fast::value_end(data, at, max_open - 1);
    });
    if (end == fast::kGiveUp || fast::skip_ws(data, end) != data.size()) return false;
    choices = c;
    usage = u;
    usage_places = places;
    return true;
}

// Whether the byte at `at` starts "usage" or is a backslash.
[[gnu::always_inline]] inline bool usage_or_backslash_at(std::string_view s, std::size_t at) {
    constexpr std::string_view kUsage = "usage";
    return s[at] == '\\' || (s[at] == 'u' && s.substr(at, kUsage.size()) == kUsage);
}

#if defined(__x86_64__)
// The candidates among the 32 bytes at `at`, as 0xFF: each backslash, and each "u" four
// bytes before an "e" (where a "usage" would start), with a few more that the check of each
// candidate drops. The byte four on picks, by its low four bits, the byte the first must be:
// a "u" before a byte with the low bits of "e" ("e", "E", "5", "u" and a few others), a
// backslash before any other, a zero byte before a non-ASCII one. One lookup and a
// comparison thus stand for the two comparisons and their "and". Reads 36 bytes.
[[gnu::target("avx2")]] inline __m256i usage_or_backslash_marks(const char* at) {
    constexpr char b = '\\';
    const __m256i expected_before = _mm256_setr_epi8(b, b, b, b, b, 'u', b, b, b, b, b, b, b, b, b, b,  //
                                                     b, b, b, b, b, 'u', b, b, b, b, b, b, b, b, b, b);
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i fifth = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 4));
    return _mm256_or_si256(_mm256_cmpeq_epi8(first, _mm256_set1_epi8(b)),
                           _mm256_cmpeq_epi8(first, _mm256_shuffle_epi8(expected_before, fifth)));
}

[[gnu::target("avx2")]] inline std::uint64_t mask_of(__m256i marks) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(marks));
}

// The first candidate of `marks` (bit k for the byte at `base` + k) that is a hit, or npos.
std::size_t first_hit(std::string_view s, std::uint64_t marks, std::size_t base) {
    for (; marks != 0; marks &= marks - 1) {
        const std::size_t at = base + static_cast<std::size_t>(std::countr_zero(marks));
        if (usage_or_backslash_at(s, at)) return at;
    }
    return npos;
}

// The candidates of the first bytes at or after `from` that hold any: bit k of `marks` for
// the byte at `base` + k; `next` is where the search goes on past them. `base` npos when
// no byte to the end holds one.
struct MarkedBytes {
    std::size_t base = npos;
    std::uint64_t marks = 0;
    std::size_t next = npos;
};

// 256 bytes a turn while they last, then 32, then the last 36 bytes in one block that
// overlaps what was looked at (its marks before `from` dropped), so no byte is looked at
// one by one. Makes no call, so the compared bytes stay in registers; `size` is at least 36.
[[gnu::target("avx2"), gnu::noinline]] MarkedBytes next_marked_bytes(const char* d, std::size_t size,
                                                                      std::size_t from) {
    constexpr std::size_t kTurn = 256;
    if (size >= kTurn + 4) {
        // The last start of a whole turn, reckoned once so the loop only adds and compares.
        const std::size_t last = size - (kTurn + 4);
        for (; from <= last; from += kTurn) {
            const char* at = d + from;
            const __m256i m0 = usage_or_backslash_marks(at), m1 = usage_or_backslash_marks(at + 32);
            const __m256i m2 = usage_or_backslash_marks(at + 64), m3 = usage_or_backslash_marks(at + 96);
            const __m256i m4 = usage_or_backslash_marks(at + 128), m5 = usage_or_backslash_marks(at + 160);
            const __m256i m6 = usage_or_backslash_marks(at + 192), m7 = usage_or_backslash_marks(at + 224);
            const __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m2, m3)),
                                                _mm256_or_si256(_mm256_or_si256(m4, m5), _mm256_or_si256(m6, m7)));
            if (_mm256_testz_si256(any, any)) continue;
            if (const std::uint64_t marks = mask_of(m0) | mask_of(m1) << 32; marks != 0) return {from, marks, from + 64};
            if (const std::uint64_t marks = mask_of(m2) | mask_of(m3) << 32; marks != 0)
                return {from + 64, marks, from + 128};
            if (const std::uint64_t marks = mask_of(m4) | mask_of(m5) << 32; marks != 0)
                return {from + 128, marks, from + 192};
            return {from + 192, mask_of(m6) | mask_of(m7) << 32, from + 256};
        }
    }
    for (; from + 36 <= size; from += 32) {
        if (const std::uint64_t marks = mask_of(usage_or_backslash_marks(d + from)); marks != 0)
            return {from, marks, from + 32};
    }
    if (from >= size) return {};
    // The last 36 bytes: "u" and "e" pairs and backslashes from `base`, backslashes of the
    // last four bytes from the second load. `from` is past `base`, within 36 bytes.
    const std::size_t base = size - 36;
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + base + 4));
    const std::uint64_t marks = (mask_of(usage_or_backslash_marks(d + base)) |
                                 mask_of(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('\\'))) << 4) &
                                ~std::uint64_t{0} << (from - base);
    if (marks == 0) return {};
    return {base, marks, size};
}

// The first "usage" or backslash at or after `from`, or npos.
[[gnu::target("avx2")]] std::size_t usage_or_backslash_wide(std::string_view s, std::size_t from) {
    if (s.size() < 36) {
        for (; from < s.size(); ++from) {
            if (usage_or_backslash_at(s, from)) return from;
        }
        return npos;
    }
    while (true) {
        const MarkedBytes marked = next_marked_bytes(s.data(), s.size(), from);
        if (marked.base == npos) return npos;
        if (const std::size_t hit = first_hit(s, marked.marks, marked.base); hit != npos) return hit;
        from = marked.next;
    }
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

}  // namespace

namespace detail {

// The first "usage" or backslash at or after `from`, or npos: where the usage-only scan of a
// stream looks.
std::size_t next_usage_or_backslash(std::string_view s, std::size_t from) {
#if defined(__x86_64__)
    if (has_avx2()) return usage_or_backslash_wide(s, from);
#endif
    return next_usage_or_backslash_from(s, from, false);
}

std::size_t next_usage_or_backslash_from(std::string_view s, std::size_t from, bool wide) {
#if defined(__x86_64__)
    if (wide && has_avx2()) return usage_or_backslash_wide(s, from);
#else
    (void)wide;
#endif
    const std::size_t backslash = s.find('\\', from);
    const std::size_t usage = s.substr(0, backslash == std::string_view::npos ? s.size() : backslash).find("usage", from);
    return std::min(backslash, usage);
}

bool is_usage_only_data(std::string_view data, bool quick) {
    std::size_t usage_at = npos;
    return usage_only_data(data, quick, usage_at);
}

bool usage_only_data(std::string_view data, bool quick, std::size_t& lone_usage) {
    using core::json::ValueKind;
    namespace fast = core::json::fast;
    constexpr std::size_t depth = proxy::translation::kMaxJsonDepth;
    std::size_t choices = npos, usage = npos, places = 0;
    const std::size_t start = fast::skip_ws(data, 0);
    bool read = false;
    lone_usage = npos;
    if (quick && start < data.size() && data[start] == '{') {
        // What the outline below accepts, stepped over without keeping its members.
        read = quick_chunk_members(data, start, depth - 1, choices, usage, places);
        if (read && places == 1) lone_usage = usage;
    }
    if (!read) {
        const auto chunk = core::json::outline_document(data, depth);
        if (!chunk || chunk->kind != ValueKind::Object) return false;
        const auto* c = chunk->find("choices");
        const auto* u = chunk->find("usage");
        if (c && c->kind == ValueKind::Array) choices = c->value_offset;
        if (u && u->kind == ValueKind::Object) usage = u->value_offset;
    }
    if (choices == npos || usage == npos) return false;
    const std::size_t open = skip_json_ws(data, choices);
    if (data[open] != '[' || data[skip_json_ws(data, usage)] != '{') return false;
    return data[skip_json_ws(data, open + 1)] == ']';
}

}  // namespace detail

namespace {

// True when the event's data is a chunk whose "choices" is empty and whose "usage" is an
// object (checked without a value tree: a member named twice counts with its last value,
// as in one).
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// `counted` (when given) takes the usage of a one-line chunk whose data is its line's text
// after "data:", trimmed, and names one place of usage: what the scan of that line reads.
bool is_usage_only(std::string_view event, UsageFinds::Span* counted = nullptr) {
    proxy::translation::SseBlock block;
    // The usual event, one line and the blank line after it, is read as that one line (the
    // blank line adds nothing to it).
    const std::string_view line = event.substr(0, event.size() - std::min<std::size_t>(event.size(), 2));
    const bool one_line = event.ends_with("\n\n") && line.find('\n') == npos;
    if (one_line) {
        proxy::translation::read_sse_block(line, block, true);
    } else {
        proxy::translation::read_sse_block(event, block);
    }
    std::size_t lone_usage = npos;
    if (!detail::usage_only_data(block.data, true, lone_usage)) return false;
    if (counted && one_line && lone_usage != npos) {
        const std::string_view text = trim_ascii(line);
        if (text.starts_with("data:") && trim_ascii(text.substr(5)) == block.data) {
            counted->counted = scan_member_usage(counted->counts, block.data, lone_usage,
                                                 proxy::translation::kMaxJsonDepth + 1);
        }
    }
    return true;
}

// True when [start, stop) holds a "]" that ends a "choices" array written empty.
bool has_empty_choices(std::string_view s, std::size_t start, std::size_t stop) {
    for (std::size_t close = s.substr(0, stop).find(']', start); close != npos;
         close = s.substr(0, stop).find(']', close + 1)) {
        if (closes_empty_choices(s, close, start)) return true;
    }
    return false;
}

// Erases the usage-only events that end within [from, end); `end` follows the erasures.
// Only an event holding "usage" or a backslash (an escaped name) can be one, so the piece
// is searched for those, which most events lack, where a "]" ends every event. The events
// found go to `finds`, at their offsets in the stream (`base` that of the piece's start).
void erase_usage_events(std::string& bytes, std::size_t from, std::size_t& end, std::size_t base,
                        UsageFinds& finds) {
    std::size_t pos = from;
    std::size_t erased = 0;  // of the piece so far, all before `pos`
    while (pos < end) {
        const std::size_t hit = detail::next_usage_or_backslash(std::string_view(bytes).substr(0, end), pos);
        if (hit == npos) break;
        const std::size_t start = last_event_end(bytes, from, hit);
        const std::size_t stop = event_end(bytes, hit);
        if (stop == npos || stop > end) {
            finds.whole = false;
            return;
        }
        UsageFinds::Span* found = nullptr;
        if (finds.count < UsageFinds::kMaxEvents) {
            found = &finds.events[finds.count++];
            *found = {base + erased + start, base + erased + stop, false, UsageTotals()};
        } else {
            finds.whole = false;
        }
        const std::string_view event = std::string_view(bytes).substr(start, stop - start);
        if (has_empty_choices(bytes, start, stop) && is_usage_only(event, found)) {
            bytes.erase(start, stop - start);
            end -= stop - start;
            erased += stop - start;
            pos = start;
        } else {
            pos = stop;
        }
    }
    finds.searched = base + erased + end;
}

}  // namespace

void UsageChunkFilter::filter(std::string& bytes) {
    // Bytes before `from` are the rest of an event already passed on in part.
    std::size_t from = 0;
    std::size_t floor = 0;  // the held bytes hold no event's end
    const std::size_t base = fed_ - held_.size();  // where `bytes` (with the held ones) start in the stream
    fed_ += bytes.size();
    if (passing_) {
        from = event_end(bytes, 0, passed_line_feed_);
        if (from == npos) {
            if (!bytes.empty()) passed_line_feed_ = bytes.back() == '\n';
            return;
        }
        passing_ = false;
    } else if (!held_.empty()) {
        floor = held_.size();
        held_.append(bytes);
        bytes.swap(held_);
        held_.clear();
    }
    std::size_t complete = last_event_end(bytes, from, bytes.size(), floor);
    erase_usage_events(bytes, from, complete, base, finds_);
    if (complete == bytes.size()) return;
    if (bytes.size() - complete > kMaxHeldBytes) {
        passing_ = true;
        finds_.whole = false;  // its rest passes unsearched
        passed_line_feed_ = bytes.back() == '\n';
        return;
    }
    held_.assign(bytes, complete);
    bytes.resize(complete);
}

std::string UsageChunkFilter::finish() {
    std::string rest;
    rest.swap(held_);
    passing_ = false;
    if (!rest.empty() && is_usage_only(rest)) rest.clear();
    return rest;
}

std::string without_usage_chunk(std::string_view stream) {
    UsageChunkFilter filter;
    std::string out(stream);
    filter.filter(out);
    out += filter.finish();
    return out;
}

}  // namespace zarvex::gateway::pipeline
