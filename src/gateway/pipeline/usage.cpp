#include "gateway/pipeline/usage.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json/access.hpp"
#include "core/json/fast_scan.hpp"
#include "core/json/pull_reader.hpp"
#include "proxy/translation/json_body.hpp"

namespace zarvex::gateway::pipeline {
namespace {

using Value = nlohmann::json;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// A non-negative integer member, as a count.
std::optional<std::uint64_t> count_at(const Value* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}
std::optional<std::uint64_t> count_member(const Value& obj, std::string_view key) {
    return count_at(core::json::member(obj, key));
}

void merge_max(std::uint32_t& slot, std::optional<std::uint64_t> value) {
    if (value) slot = std::max(slot, static_cast<std::uint32_t>(std::min(*value, kU32Max)));
}

// A count as the totals hold it: at most the 32-bit maximum, none as zero.
std::uint64_t capped(std::optional<std::uint64_t> value) { return value ? std::min(*value, kU32Max) : 0; }

// The counts of one usage object that the totals take. A member that is not a
// non-negative integer counts as absent.
struct UsageCounts {
    std::optional<std::uint64_t> prompt, input, completion, output, total;
    std::optional<std::uint64_t> cache_read, cache_creation;
    std::optional<std::uint64_t> prompt_cached, input_cached;  // "*_tokens_details.cached_tokens"
};

UsageCounts usage_counts(const Value& usage) {
    UsageCounts c;
    c.cache_read = count_member(usage, "cache_read_input_tokens");
    c.cache_creation = count_member(usage, "cache_creation_input_tokens");
    c.prompt = count_member(usage, "prompt_tokens");
    c.input = count_member(usage, "input_tokens");
    c.completion = count_member(usage, "completion_tokens");
    c.output = count_member(usage, "output_tokens");
    c.total = count_member(usage, "total_tokens");
    if (const Value* details = core::json::member(usage, "prompt_tokens_details"))
        c.prompt_cached = count_member(*details, "cached_tokens");
    if (const Value* details = core::json::member(usage, "input_tokens_details"))
        c.input_cached = count_member(*details, "cached_tokens");
    return c;
}

void merge_usage_counts(UsageTotals& t, const UsageCounts& c) {
    if (c.prompt) {
        merge_max(t.prompt_tokens, c.prompt);
    } else if (c.input) {
        // Messages usage counts cache reads and writes apart from its input tokens.
        // Each part at most the 32-bit maximum: their sum fits, and saturates once.
        const std::uint64_t sum = capped(c.input) + capped(c.cache_read) + capped(c.cache_creation);
        merge_max(t.prompt_tokens, std::min(sum, kU32Max));
    }
    merge_max(t.completion_tokens, c.completion ? c.completion : c.output);
    merge_max(t.total_tokens, c.total);
    if (c.cache_read) {
        merge_max(t.cache_read_tokens, c.cache_read);
    } else if (c.prompt_cached) {
        merge_max(t.cache_read_tokens, c.prompt_cached);
    } else {
        merge_max(t.cache_read_tokens, c.input_cached);
    }
    merge_max(t.cache_creation_tokens, c.cache_creation);
}

void merge_usage_object(UsageTotals& t, const Value& usage) { merge_usage_counts(t, usage_counts(usage)); }

// ---- the same counts read straight from the text ------------------------------------------
// Each reader is at a value and reads it whole, refusing what `read_value` would refuse;
// a member repeated in one object counts with its last value, as in a value tree.

using core::json::PullReader;
using core::json::ValueKind;

core::Result<std::optional<std::uint64_t>> read_count(PullReader& r) {
    auto kind = r.peek_kind();
    if (!kind) return std::move(kind).error();
    if (*kind != ValueKind::Number) {
        if (auto skipped = r.skip_value(true); !skipped) return std::move(skipped).error();
        return std::optional<std::uint64_t>();
    }
    auto n = r.read_number();
    if (!n) return std::move(n).error();
    if (n->kind != core::json::Number::Kind::U64) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(n->u);
}

// Calls `on_member(name)` at each member of an object, which reads the member's value;
// a value that is not an object is read and gives false.
template <class OnMember>
core::Result<bool> read_members(PullReader& r, OnMember&& on_member) {
    auto kind = r.peek_kind();
    if (!kind) return std::move(kind).error();
    if (*kind != ValueKind::Object) {
        if (auto skipped = r.skip_value(true); !skipped) return std::move(skipped).error();
        return false;
    }
    if (auto begun = r.begin_object(); !begun) return std::move(begun).error();
    for (;;) {
        auto key = r.next_key();
        if (!key) return std::move(key).error();
        if (!*key) return true;
        if (auto read = on_member(**key); !read) return std::move(read).error();
    }
}

core::Result<void> read_count_into(PullReader& r, std::optional<std::uint64_t>& slot) {
    auto count = read_count(r);
    if (!count) return std::move(count).error();
    slot = *count;
    return {};
}

core::Result<void> read_cached_tokens(PullReader& r, std::optional<std::uint64_t>& slot) {
    slot.reset();
    auto read = read_members(r, [&](std::string_view name) -> core::Result<void> {
        if (name == "cached_tokens") return read_count_into(r, slot);
        return r.skip_value(true);
    });
    if (!read) return std::move(read).error();
    return {};
}

// A usage object's counts; none when the value is not an object.
core::Result<std::optional<UsageCounts>> read_usage_counts(PullReader& r) {
    UsageCounts c;
    auto read = read_members(r, [&](std::string_view name) -> core::Result<void> {
        if (name == "prompt_tokens") return read_count_into(r, c.prompt);
        if (name == "input_tokens") return read_count_into(r, c.input);
        if (name == "completion_tokens") return read_count_into(r, c.completion);
        if (name == "output_tokens") return read_count_into(r, c.output);
        if (name == "total_tokens") return read_count_into(r, c.total);
        if (name == "cache_read_input_tokens") return read_count_into(r, c.cache_read);
        if (name == "cache_creation_input_tokens") return read_count_into(r, c.cache_creation);
        if (name == "prompt_tokens_details") return read_cached_tokens(r, c.prompt_cached);
        if (name == "input_tokens_details") return read_cached_tokens(r, c.input_cached);
        return r.skip_value(true);
    });
    if (!read) return std::move(read).error();
    if (!*read) return std::optional<UsageCounts>();
    return std::optional<UsageCounts>(c);
}

// The counts of the "usage" member of an object ("message", "response").
core::Result<std::optional<UsageCounts>> read_nested_usage(PullReader& r) {
    std::optional<UsageCounts> usage;
    auto read = read_members(r, [&](std::string_view name) -> core::Result<void> {
        if (name != "usage") return r.skip_value(true);
        auto counts = read_usage_counts(r);
        if (!counts) return std::move(counts).error();
        usage = *counts;
        return {};
    });
    if (!read) return std::move(read).error();
    return usage;
}

// ---- the same counts by the tight scanner -------------------------------------------------
// For documents of the usual shape: names without escapes, counts as plain integers. Gives
// up (nullopt) on anything else, and the reader above reads the document then.

namespace fast = core::json::fast;

// Whether `name` is `word`: the length first, then the bytes compared inline (the length a
// constant).
template <std::size_t N>
bool named(std::string_view name, const char (&word)[N]) {
    return name.size() == N - 1 && std::memcmp(name.data(), word, N - 1) == 0;
}

// The text `FastUsage::single_digit_details` compares, as eight-byte words (the last one
// ending with the text, over the one before) with the bits each compares, and where its
// digits sit (the cached tokens first). Read with constant indices, so that the words are
// immediates of the code and no table is loaded.
struct DetailsLayout {
    static constexpr char kText[] =
        ",\"prompt_tokens_details\":{\"cached_tokens\":0,\"audio_tokens\":0},\"completion_tokens_details\":"
        "{\"reasoning_tokens\":0,\"audio_tokens\":0,\"accepted_prediction_tokens\":0,"
        "\"rejected_prediction_tokens\":0}}";
    static constexpr std::size_t size = sizeof(kText) - 1;
    static constexpr std::size_t words = (size + 7) / 8;
    std::size_t start[words]{};
    std::uint64_t word[words]{};
    std::uint64_t keep[words]{};
    std::size_t digits[6]{};

    constexpr DetailsLayout() {
        std::size_t found = 0;
        for (std::size_t i = 0; i < size; ++i) {
            if (kText[i] == '0') digits[found++] = i;
        }
        for (std::size_t k = 0; k < words; ++k) {
            start[k] = k + 1 < words ? 8 * k : size - 8;
            for (std::size_t i = 0; i < 8; ++i) {
                const char c = kText[start[k] + i];
                word[k] |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * i);
                keep[k] |= std::uint64_t{c == '0' ? 0x00u : 0xFFu} << (8 * i);
            }
        }
    }
};
constexpr DetailsLayout kDetails{};

class FastUsage {
public:
    FastUsage(std::string_view text, std::size_t depth_limit) : text_(text), depth_limit_(depth_limit) {}

    // The counts of each place ("usage", "/message/usage", "/response/usage"), read by
    // `found`; false when it gives up.
    bool document() {
        const std::size_t start = fast::skip_ws(text_, 0);
        // The deepest count sits four levels down ("/message/usage/*_details/cached_tokens").
        if (depth_limit_ < 6 || start >= text_.size() || text_[start] != '{') return false;
        if (const std::size_t end = chat_answer(start); end != fast::kGiveUp) {
            return fast::skip_ws(text_, end) == text_.size();
        }
        if (const std::size_t end = translated_event(start); end != fast::kGiveUp) {
            return fast::skip_ws(text_, end) == text_.size();
        }
        const std::size_t end = members(start, [&](std::string_view name, std::size_t at) {
            if (named(name, "usage")) return usage(at, 0, 1);
            if (named(name, "message")) return nested_usage(at, 1);
            if (named(name, "response")) return nested_usage(at, 2);
            return skip(at, 1);
        });
        return end != fast::kGiveUp && fast::skip_ws(text_, end) == text_.size();
    }

    // The usage object whose value starts at `at`, a top-level member's: its counts go to
    // place 0; false when the reading gives up.
    bool member_usage(std::size_t at) { return depth_limit_ >= 6 && usage(at, 0, 1) != fast::kGiveUp; }

    // The counts found at `place` (0 to 2), or null.
    const UsageCounts* found(int place) const {
        if ((found_ >> place & 1u) == 0) return nullptr;
        return std::launder(reinterpret_cast<const UsageCounts*>(room_[place]));
    }

private:
    template <class OnMember>
    std::size_t members(std::size_t pos, OnMember&& on_member) {
        return fast::object_members(text_, pos, std::forward<OnMember>(on_member));
    }

    // A value inside `open` containers, within the nesting budget.
    std::size_t skip(std::size_t pos, std::size_t open) {
        return fast::value_end(text_, pos, depth_limit_ - 1 - open);
    }

    // A count: a plain non-negative integer of up to 19 digits; any other value is none.
    [[gnu::always_inline]] std::size_t count(std::size_t pos, std::optional<std::uint64_t>& slot, std::size_t open) {
        const char first = text_[pos];
        if (first == '-') return fast::kGiveUp;
        if (first < '0' || first > '9') {
            slot.reset();
            return skip(pos, open);
        }
        // The digits read once, at most 20; anything the number grammar or a plain count does
        // not take (a leading zero before more digits, a fraction, an exponent, more than 19
        // digits) gives up.
        const std::size_t stop = std::min(text_.size(), pos + 20);
        std::uint64_t v = static_cast<std::uint64_t>(first - '0');
        std::size_t end = pos + 1;
        for (; end < stop; ++end) {
            const unsigned digit = static_cast<unsigned char>(text_[end]) - unsigned{'0'};
            if (digit > 9) break;
            v = v * 10 + digit;
        }
        if (end - pos > 19 || (first == '0' && end - pos > 1)) return fast::kGiveUp;
        if (end < text_.size() && (text_[end] == '.' || text_[end] == 'e' || text_[end] == 'E')) return fast::kGiveUp;
        slot = v;
        return end;
    }

    // "*_tokens_details" inside `open` containers: its "cached_tokens".
    std::size_t cached_tokens(std::size_t pos, std::optional<std::uint64_t>& slot, std::size_t open) {
        slot.reset();
        if (text_[pos] != '{') return skip(pos, open);
        return members(pos, [&](std::string_view name, std::size_t at) {
            return named(name, "cached_tokens") ? count(at, slot, open + 1) : skip(at, open + 1);
        });
    }

    // Whether the text at `pos` is `word`; `pos` then moves past it. The length a constant,
    // the bytes compared inline.
    template <std::size_t N>
    [[gnu::always_inline]] bool literal(std::size_t& pos, const char (&word)[N]) {
        constexpr std::size_t n = N - 1;
        if (text_.size() - pos < n) return false;
        const char* at = text_.data() + pos;
#if defined(__SSE2__)
        if constexpr (n >= 32) {
            // Sixteen bytes at a time, the last sixteen overlapping.
            __m128i same = _mm_cmpeq_epi8(fast::load16(at + n - 16), fast::load16(word + n - 16));
#pragma GCC unroll 8
            for (std::size_t i = 0; i + 16 <= n; i += 16)
                same = _mm_and_si128(same, _mm_cmpeq_epi8(fast::load16(at + i), fast::load16(word + i)));
            if (_mm_movemask_epi8(same) != 0xFFFF) return false;
            pos += n;
            return true;
        }
#endif
        if constexpr (n >= 8) {
            // Eight bytes at a time, the last eight overlapping: the loop unrolls, no call.
            std::uint64_t differ = 0;
            for (std::size_t i = 0; i + 8 <= n; i += 8) differ |= word_at(at + i) ^ word_at(word + i);
            differ |= word_at(at + n - 8) ^ word_at(word + n - 8);
            if (differ != 0) return false;
        } else if (std::memcmp(at, word, n) != 0) {
            return false;
        }
        pos += n;
        return true;
    }
    static std::uint64_t word_at(const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }

    // A count where the layout wants one: what `count` reads of a plain integer, false for
    // anything else (the general reading then decides). What follows is the layout's next
    // text, a comma or a brace, so a fraction or an exponent departs from the layout there.
    [[gnu::always_inline]] bool layout_count(std::size_t& pos, std::optional<std::uint64_t>& slot) {
        const std::size_t stop = std::min(text_.size(), pos + 20);
        std::size_t end = pos;
        std::uint64_t v = 0;
        for (; end < stop; ++end) {
            const unsigned digit = static_cast<unsigned char>(text_[end]) - unsigned{'0'};
            if (digit > 9) break;
            v = v * 10 + digit;
        }
        const std::size_t digits = end - pos;
        if (digits - 1 >= 19 || (digits > 1 && text_[pos] == '0')) return false;
        slot = v;
        pos = end;
        return true;
    }

    // A number the reading has no use for (the time of an answer) where the layout wants a
    // count: digits without a leading zero, as `layout_count` takes them but of any length,
    // eight looked at at once.
    [[gnu::always_inline]] bool layout_digits(std::size_t& pos) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        const std::size_t size = text_.size();
        std::size_t end = pos;
        while (true) {
            if (size - end < 8) {
                while (end < size && fast::is_digit(text_[end])) ++end;
                break;
            }
            // Less '0', a digit is 0 to 9: any other byte has bit 7 set, or gets it by adding
            // 0x76. A borrow or a carry only reaches the bytes past the first that is no digit.
            const std::uint64_t t = word_at(text_.data() + end) - kOnes * '0';
            const std::uint64_t none = (t | (t + kOnes * 0x76)) & (kOnes * 0x80);
            if (none != 0) {
                end += static_cast<std::size_t>(std::countr_zero(none)) / 8;
                break;
            }
            end += 8;
        }
        if (end == pos || (end - pos > 1 && text_[pos] == '0')) return false;
        pos = end;
        return true;
    }

    // The two details objects of the chat layout, each count one digit (mostly zeros), and
    // the brace that closes the usage: compared eight bytes at a time, the digits apart.
    // False (`pos` kept) where the text is not that; `usual_usage` then reads it piece by
    // piece.
    bool single_digit_details(std::size_t& pos, std::optional<std::uint64_t>& cached) {
        static_assert(std::endian::native == std::endian::little, "the first byte of a word is its lowest");
        if (text_.size() - pos < kDetails.size) return false;
        const char* at = text_.data() + pos;
        std::uint64_t differ = 0;
#pragma GCC unroll 32
        for (std::size_t k = 0; k < kDetails.words; ++k)
            differ |= (word_at(at + kDetails.start[k]) ^ kDetails.word[k]) & kDetails.keep[k];
        if (differ != 0) return false;
#pragma GCC unroll 6
        for (const std::size_t digit : kDetails.digits) {
            if (!fast::is_digit(at[digit])) return false;
        }
        cached = static_cast<std::uint64_t>(at[kDetails.digits[0]] - '0');
        pos += kDetails.size;
        return true;
    }

    // The usage objects providers write in one fixed layout, compact, read as that layout:
    // the names compared as whole texts, the counts between them read, nothing else looked
    // at. The chat one (its two "*_details" objects optional together, as in older
    // answers) and the one of a translated Messages stream. The index after the object, or
    // kGiveUp where the text departs from both.
    std::size_t usual_usage(std::size_t pos, UsageCounts& c) {
        std::optional<std::uint64_t> ignored;
        if (literal(pos, "{\"prompt_tokens\":")) {
            if (!layout_count(pos, c.prompt) || !literal(pos, ",\"completion_tokens\":") ||
                !layout_count(pos, c.completion) || !literal(pos, ",\"total_tokens\":") || !layout_count(pos, c.total)) {
                return fast::kGiveUp;
            }
            if (literal(pos, "}")) return pos;
            if (single_digit_details(pos, c.prompt_cached)) return pos;
            if (!literal(pos, ",\"prompt_tokens_details\":{\"cached_tokens\":") || !layout_count(pos, c.prompt_cached) ||
                !literal(pos, ",\"audio_tokens\":") || !layout_count(pos, ignored) ||
                !literal(pos, "},\"completion_tokens_details\":{\"reasoning_tokens\":") || !layout_count(pos, ignored) ||
                !literal(pos, ",\"audio_tokens\":") || !layout_count(pos, ignored) ||
                !literal(pos, ",\"accepted_prediction_tokens\":") || !layout_count(pos, ignored) ||
                !literal(pos, ",\"rejected_prediction_tokens\":") || !layout_count(pos, ignored) || !literal(pos, "}}")) {
                return fast::kGiveUp;
            }
            return pos;
        }
        if (literal(pos, "{\"input_tokens\":") && layout_count(pos, c.input) && literal(pos, ",\"output_tokens\":") &&
            layout_count(pos, c.output) && literal(pos, "}")) {
            return pos;
        }
        return fast::kGiveUp;
    }

    // A string at `pos`, any text between its quotes; `pos` then moves past it.
    [[gnu::always_inline]] bool layout_string(std::size_t& pos) {
        if (pos >= text_.size() || text_[pos] != '"') return false;
        bool escaped = false;
        const std::size_t end = fast::string_end_at(text_, pos, escaped);
        if (end > text_.size()) return false;  // also where the scan gave up
        pos = end;
        return true;
    }

    // A usage object of `usual_usage` at `pos`, its counts those of `place`; `pos` then
    // moves past it.
    bool layout_usage(std::size_t& pos, int place) {
        UsageCounts& c = *new (room_[place]) UsageCounts();
        const std::size_t end = usual_usage(pos, c);
        if (end == fast::kGiveUp) return false;
        found_ |= 1u << place;
        pos = end;
        return true;
    }

    // The two events of a translated Messages stream that carry usage, in the layout the
    // translation writes them (compact, members in name order): message_start, its usage
    // under "message", and message_delta, its usage at the top. Read as that layout, the
    // names compared as whole texts, the id, model and stop reason stepped over as strings:
    // what the walk below finds in them, without the walk. The index after the event, or
    // kGiveUp (nothing found) where the text departs from both.
    std::size_t translated_event(std::size_t pos) {
        const bool read = [&] {
            if (literal(pos, "{\"message\":{\"content\":[],\"id\":")) {
                return layout_string(pos) && literal(pos, ",\"model\":") && layout_string(pos) &&
                       literal(pos, ",\"role\":\"assistant\",\"stop_reason\":null,\"stop_sequence\":null,"
                                    "\"type\":\"message\",\"usage\":") &&
                       layout_usage(pos, 1) && literal(pos, "},\"type\":\"message_start\"}");
            }
            if (!literal(pos, "{\"delta\":{")) return false;
            if (literal(pos, "\"stop_reason\":")) {
                if (!literal(pos, "null") && !layout_string(pos)) return false;
                if (!literal(pos, ",\"stop_sequence\":null}")) return false;
            } else if (!literal(pos, "}")) {
                return false;
            }
            return literal(pos, ",\"type\":\"message_delta\",\"usage\":") && layout_usage(pos, 0) && literal(pos, "}");
        }();
        if (read) return pos;
        found_ = 0;
        return fast::kGiveUp;
    }

    // A string or null at `pos`; `pos` then moves past it.
    [[gnu::always_inline]] bool layout_string_or_null(std::size_t& pos) {
        return literal(pos, "null") || layout_string(pos);
    }

    // The choices of a chat completion with one answer of text, in the layout providers write
    // it: what the walk below steps over there, without the walk. False (`pos` kept) where
    // the text departs from it.
    bool layout_choices(std::size_t& pos) {
        std::size_t at = pos;
        if (!literal(at, "[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":") ||
            !layout_string_or_null(at) || !literal(at, ",\"refusal\":null")) {
            return false;
        }
        if (!literal(at, "},\"logprobs\":null,\"finish_reason\":")) {
            if (!literal(at, ",\"annotations\":[]},\"logprobs\":null,\"finish_reason\":")) return false;
        }
        if (!layout_string_or_null(at) || !literal(at, "}]")) return false;
        pos = at;
        return true;
    }

    // A whole chat completion in the layout providers write it (compact, members in their
    // order): the names compared as whole texts, the id, model and fingerprint stepped over as
    // strings, the choices as `layout_choices` or walked, the usage object read by `usage`.
    // What the walk below finds in it, without the walk over its members. The index after
    // the answer, or kGiveUp (nothing found) where the text departs from it.
    std::size_t chat_answer(std::size_t pos) {
        const bool read = [&] {
            if (!literal(pos, "{\"id\":") || !layout_string(pos) ||
                !literal(pos, ",\"object\":\"chat.completion\",\"created\":") || !layout_digits(pos) ||
                !literal(pos, ",\"model\":") || !layout_string(pos) || !literal(pos, ",\"choices\":")) {
                return false;
            }
            if (!layout_choices(pos)) {
                pos = skip(pos, 1);
                if (pos >= text_.size()) return false;  // also where the walk gave up
            }
            if (!literal(pos, ",\"usage\":") || pos >= text_.size()) return false;
            pos = usage(pos, 0, 1);
            if (pos >= text_.size()) return false;
            if (literal(pos, ",\"service_tier\":") && !layout_string(pos)) return false;
            if (literal(pos, ",\"system_fingerprint\":") && !layout_string_or_null(pos)) return false;
            return literal(pos, "}");
        }();
        if (read) return pos;
        found_ = 0;
        return fast::kGiveUp;
    }

    // A usage object inside `open` containers; none when it is not an object.
    std::size_t usage(std::size_t pos, int place, std::size_t open) {
        found_ &= ~(1u << place);
        if (text_[pos] != '{') return skip(pos, open);
        // Filled in place: the counts are large enough that a copy shows.
        UsageCounts& c = *new (room_[place]) UsageCounts();
        found_ |= 1u << place;
        if (const std::size_t end = usual_usage(pos, c); end != fast::kGiveUp) return end;
        c = UsageCounts();
        const std::size_t in = open + 1;
        // The names told apart by their length first: most members settle with one test.
        const std::size_t end = members(pos, [&](std::string_view name, std::size_t at) {
            switch (name.size()) {
            case 12:
                if (named(name, "input_tokens")) return count(at, c.input, in);
                if (named(name, "total_tokens")) return count(at, c.total, in);
                break;
            case 13:
                if (named(name, "prompt_tokens")) return count(at, c.prompt, in);
                if (named(name, "output_tokens")) return count(at, c.output, in);
                break;
            case 17:
                if (named(name, "completion_tokens")) return count(at, c.completion, in);
                break;
            case 20:
                if (named(name, "input_tokens_details")) return cached_tokens(at, c.input_cached, in);
                break;
            case 21:
                if (named(name, "prompt_tokens_details")) return cached_tokens(at, c.prompt_cached, in);
                break;
            case 23:
                if (named(name, "cache_read_input_tokens")) return count(at, c.cache_read, in);
                break;
            case 27:
                if (named(name, "cache_creation_input_tokens")) return count(at, c.cache_creation, in);
                break;
            }
            return skip(at, in);
        });
        return end;
    }

    // "message" and "response" (top-level members): the counts of their "usage" member.
    std::size_t nested_usage(std::size_t pos, int place) {
        found_ &= ~(1u << place);
        if (text_[pos] != '{') return skip(pos, 1);
        return members(pos, [&](std::string_view name, std::size_t at) {
            return named(name, "usage") ? usage(at, place, 2) : skip(at, 2);
        });
    }

    std::string_view text_;
    std::size_t depth_limit_;
    // The counts of each place, in room that is only written where a usage object is found
    // (`found_` has its bit).
    static_assert(std::is_trivially_destructible_v<UsageCounts>, "the room is never destroyed");
    alignas(UsageCounts) unsigned char room_[3][sizeof(UsageCounts)];
    unsigned found_ = 0;
};

// Whether `text` holds "usage", looked for from its end, where an answer carries its usage.
bool names_usage(std::string_view text) {
    if (text.size() < 5) return false;
    const char* begin = text.data();
    // A "u" at most at size - 5; each miss looks again before it.
    std::size_t limit = text.size() - 4;
    while (limit > 0) {
        const void* hit = ::memrchr(begin, 'u', limit);
        if (hit == nullptr) return false;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - begin);
        if (std::memcmp(begin + at + 1, "sage", 4) == 0) return true;
        limit = at;
    }
    return false;
}

bool is_final_status(std::string_view s) {
    return s == "completed" || s == "failed" || s == "incomplete" || s == "cancelled";
}

const std::string* non_empty_string(const Value* v) {
    return v && v->is_string() && !v->get_ref<const std::string&>().empty() ? &v->get_ref<const std::string&>()
                                                                            : nullptr;
}

}  // namespace

void extract_usage(UsageTotals& totals, const Value& value) {
    // "/usage", "/message/usage", "/response/usage", in that order.
    const Value* message = core::json::member(value, "message");
    const Value* response = core::json::member(value, "response");
    for (const Value* usage : {core::json::member(value, "usage"), message ? core::json::member(*message, "usage") : nullptr,
                               response ? core::json::member(*response, "usage") : nullptr}) {
        if (usage && usage->is_object()) merge_usage_object(totals, *usage);
    }
}

void scan_document_usage(UsageTotals& totals, std::string_view text, std::size_t depth_limit) {
    // Every place of usage is a member named "usage": a document that neither names it nor
    // holds an escape that could spell it reports nothing, whether it parses or not.
    const std::string_view body = proxy::translation::without_bom(text);
    if (!names_usage(body) && body.find('\\') == std::string_view::npos) return;
    scan_named_document_usage(totals, text, depth_limit);
}

bool scan_quick_document_usage(UsageTotals& totals, std::string_view text, std::size_t depth_limit) {
    FastUsage scan(proxy::translation::without_bom(text), depth_limit);
    if (!scan.document()) return false;
    for (int place = 0; place < 3; ++place) {
        if (const UsageCounts* counts = scan.found(place)) merge_usage_counts(totals, *counts);
    }
    return true;
}

void scan_named_document_usage(UsageTotals& totals, std::string_view text, std::size_t depth_limit) {
    if (scan_quick_document_usage(totals, text, depth_limit)) return;
    text = proxy::translation::without_bom(text);
    PullReader reader(text, depth_limit);
    // "usage", "/message/usage" and "/response/usage": each place keeps the last value.
    std::optional<UsageCounts> places[3];
    auto read = read_members(reader, [&](std::string_view name) -> core::Result<void> {
        const int place = name == "usage" ? 0 : name == "message" ? 1 : name == "response" ? 2 : -1;
        if (place < 0) return reader.skip_value(true);
        auto counts = place == 0 ? read_usage_counts(reader) : read_nested_usage(reader);
        if (!counts) return std::move(counts).error();
        places[place] = *counts;
        return {};
    });
    if (!read || !reader.finish()) return;
    for (const auto& counts : places) {
        if (counts) merge_usage_counts(totals, *counts);
    }
}

bool scan_member_usage(UsageTotals& totals, std::string_view text, std::size_t at, std::size_t depth_limit) {
    FastUsage scan(text, depth_limit);
    if (!scan.member_usage(at)) return false;
    if (const UsageCounts* counts = scan.found(0)) merge_usage_counts(totals, *counts);
    return true;
}

bool extract_finish_reasons(std::map<std::uint64_t, std::string>& reasons, std::optional<std::string>& last,
                            const Value& value) {
    bool recorded = false;
    if (const Value* choices = core::json::member(value, "choices"); choices && choices->is_array()) {
        for (std::size_t pos = 0; pos < choices->size(); ++pos) {
            const Value& choice = (*choices)[pos];
            if (!choice.is_object()) continue;
            const std::string* reason = non_empty_string(core::json::member(choice, "finish_reason"));
            if (!reason) continue;
            reasons[count_member(choice, "index").value_or(pos)] = *reason;
            recorded = true;
        }
    }
    for (std::string_view place : {"/stop_reason", "/delta/stop_reason", "/message/stop_reason"}) {
        if (const std::string* reason = non_empty_string(core::json::pointer(value, place))) {
            last = *reason;
            recorded = true;
        }
    }
    for (const Value* obj : {&value, core::json::member(value, "response")}) {
        if (!obj || !obj->is_object()) continue;
        const Value* status = core::json::member(*obj, "status");
        if (!status || !status->is_string() || !is_final_status(status->get_ref<const std::string&>())) continue;
        const std::string* detail = non_empty_string(core::json::pointer(*obj, "/incomplete_details/reason"));
        last = detail ? *detail : status->get<std::string>();
        recorded = true;
    }
    return recorded;
}

std::string finish_reasons_text(const std::map<std::uint64_t, std::string>& reasons,
                                const std::optional<std::string>& last) {
    if (reasons.empty()) return last.value_or(std::string());
    std::string out;
    for (const auto& [index, reason] : reasons) {
        if (!out.empty()) out.push_back(',');
        out += reason;
    }
    return out;
}

std::optional<std::string> extract_response_model(const Value& value) {
    if (!value.is_object()) return std::nullopt;
    if (value.contains("model")) {
        if (const std::string* model = non_empty_string(core::json::member(value, "model"))) return *model;
        return std::nullopt;
    }
    if (const std::string* model = non_empty_string(core::json::pointer(value, "/message/model"))) return *model;
    return std::nullopt;
}

std::uint32_t effective_total_tokens(const UsageTotals& t) {
    if (t.total_tokens != 0) return t.total_tokens;
    return static_cast<std::uint32_t>(std::min(std::uint64_t{t.prompt_tokens} + t.completion_tokens, kU32Max));
}

double response_cost(const core::config::ModelPriceConfig& price, const UsageTotals& t) {
    const double prompt = t.prompt_tokens;
    const double cached = std::min(t.cache_read_tokens, t.prompt_tokens);
    const double cached_price = price.cached_input_per_mtok.value_or(price.input_per_mtok);
    return (t.completion_tokens * price.output_per_mtok + cached * cached_price +
            (prompt - cached) * price.input_per_mtok) /
           1'000'000.0;
}

}  // namespace zarvex::gateway}