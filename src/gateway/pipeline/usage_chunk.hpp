#pragma once
// The usage-only chunk of a chat-completions event stream, taken out of what a client
// receives: the event whose "choices" is an empty array and which carries a "usage" object.
// The gateway asks some providers for that chunk on behalf of a chat client that did not
// ask (to count the stream's tokens); the client's stream must read as it would have
// without the ask. Every other event passes byte for byte, in order.
//
// The stream is not parsed: a piece is searched for "usage" and backslashes, and only an
// event holding one and whose "choices" is written empty is read as JSON. The
// bytes of an event still open at the end of a piece are held until the piece that ends
// it (an event longer than `kMaxHeldBytes` is passed on as it comes instead).

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "gateway/pipeline/usage.hpp"

namespace zarvex::gateway::pipeline {

// What the filter's search found in the stream as it came in (offsets before anything was
// taken out): the events holding "usage" or a backslash, in order, and how far the search
// went; the other bytes before `searched` hold neither. Only a line holding one can report
// usage, so those events and the bytes from `searched` on are all a usage scan of the
// stream needs. Not `whole` when some bytes before `searched` went unsearched (an event
// past the held bound) or more events were found than are kept: the stream is then read whole.
struct UsageFinds {
    static constexpr std::size_t kMaxEvents = 4;
    struct Span {
        std::size_t start = 0;
        std::size_t stop = 0;
        // A usage-only chunk of one line, whose usage was read as the filter took it out:
        // what the scan of its line reads.
        bool counted = false;
        UsageTotals counts;
    };
    std::array<Span, kMaxEvents> events{};
    std::size_t count = 0;
    std::size_t searched = 0;
    bool whole = true;
};

class UsageChunkFilter {
public:
    // The longest unfinished event held back.
    static constexpr std::size_t kMaxHeldBytes = 16 * 1024;

    // `bytes` is the next piece of the stream; what stays in it goes to the client now.
    void filter(std::string& bytes);
    // At the end of the stream: the bytes still held (an event without its blank line),
    // none when they are a usage-only chunk.
    std::string finish();
    // What the search found in the pieces filtered so far.
    const UsageFinds& finds() const { return finds_; }

private:
    UsageFinds finds_;
    std::size_t fed_ = 0;   // the bytes filtered so far
    std::string held_;      // the start of an unfinished event, not passed on yet
    bool passing_ = false;  // an unfinished event was passed on in part: its rest passes too
    bool passed_line_feed_ = false;  // what was passed of it ended with a line feed
};

namespace detail {
// Whether an event's data is a usage-only chunk: by the tight scanner when `quick` (the
// outline where it gives up), else by the outline alone. Both give one verdict.
bool is_usage_only_data(std::string_view data, bool quick);
// The same; `lone_usage` where the value of its one member named "usage" starts, when the
// tight scanner read it and no member is named "message" or "response" (else npos).
bool usage_only_data(std::string_view data, bool quick, std::size_t& lone_usage);
// The first "usage" or backslash in `s` at or after `from`, or npos.
std::size_t next_usage_or_backslash(std::string_view s, std::size_t from);
// The same, in 32-byte registers only when `wide` and the processor has them, else by plain
// searches, so tests can take both ways.
std::size_t next_usage_or_backslash_from(std::string_view s, std::size_t from, bool wide);
}  // namespace detail

// A whole stream without its usage-only chunks.
std::string without_usage_chunk(std::string_view stream);

}  // namespace zarvex::gateway::pipeline
