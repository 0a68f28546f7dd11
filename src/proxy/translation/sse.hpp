#pragma once
// Server-sent event framing: splitting a byte stream into event blocks, reading a block's
// event name and data payload, and writing event frames. Nothing here knows a dialect.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace zarvex::proxy::translation {

using Value = nlohmann::json;
using SharedBytes = std::shared_ptr<const std::string>;

// One complete event as bytes, ending with a blank line.
using Frame = std::string;
using Frames = std::vector<Frame>;

inline constexpr std::string_view kChatStreamEnd = "data: [DONE]\n\n";

// The longest unterminated event a stream may hold before it fails.
inline constexpr std::size_t kMaxPendingSseBytes = 16u << 20;

// "event: NAME\ndata: JSON\n\n", or "data: JSON\n\n" without a name.
Frame write_sse_event(std::optional<std::string_view> name, const Value& data);
void append_sse_event(Frames& out, std::optional<std::string_view> name, const Value& data);

// Event frames written straight as text, for events whose shape is fixed: a new frame
// holding `head` (its "event:" line and the start of its data), with room for `extra`
// bytes more; the caller appends the rest, ending with the blank line.
Frame& begin_frame(Frames& out, std::string_view head, std::size_t extra);
// A count in decimal; a value as JSON text, "null" when absent.
void append_count(Frame& f, std::uint64_t n);
// True when every byte of `text` is printable ASCII (0x20 to 0x7F) but the quote and the
// backslash: the bytes a JSON string holds as they are (what `fast::skip_plain_bytes`
// steps over), so that the text between two quotes is its JSON string.
bool is_plain_json_text(std::string_view text);
// How many bytes at the start of `text` are such bytes.
std::size_t plain_json_prefix(std::string_view text);
// `text` as a JSON string: a plain text (the usual delta) between quotes, anything else
// through the JSON writer's escapes.
void append_json_text(Frame& f, std::string_view text);
void append_or_null(Frame& f, const Value* v);

// The block bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string decode_sse_text(std::string_view bytes);
bool sse_text_is_valid(std::string_view bytes);

// The parts of one event block that the converters read.
struct SseBlock {
    std::optional<std::string_view> event;  // trimmed value of the first "event:" line
    std::string_view data;                  // "data:" lines, trimmed, joined with "\n"
    std::string data_storage;               // backs `data` when several lines were joined
};
// Reads `text` (already decoded); the views point into `text` or into the block itself.
// `one_line`: the caller knows that `text` holds no line feed.
void read_sse_block(std::string_view text, SseBlock& block, bool one_line = false);
std::string sse_data_payload(std::string_view text);

// Splits incoming bytes at blank lines ("\n\n", or "\r\n\r\n" when no "\n\n" is held).
// Scanning resumes where the previous call stopped, so feeding an event in small pieces
// stays linear, and the bytes held for an unfinished event are bounded.
class SseSplitter {
public:
    explicit SseSplitter(std::size_t max_pending = kMaxPendingSseBytes) : max_pending_(max_pending) {}

    // Appends `bytes` and calls `on_block(std::string_view)` for every block they complete,
    // or `on_block(std::string_view, bool one_line)`, told when the block holds no line feed.
    // Fails when the unfinished event grows beyond the bound; the held bytes are dropped.
    template <class F>
    core::Result<void> feed(std::string_view bytes, F&& on_block) {
        return feed(bytes, std::forward<F>(on_block), [](std::string_view) { return std::size_t{0}; });
    }
    // As above; while nothing is held, `take(rest)` is offered the bytes from each block's
    // start first: it returns the size of the block it took whole, with the "\n\n" after
    // it (a block of one line, no other line feed in it), or 0 to leave it to the search.
    template <class F, class Take>
    core::Result<void> feed(std::string_view bytes, F&& on_block, Take&& take);

    // The bytes after the last complete block; the splitter is left empty.
    std::string take_pending();
    std::size_t pending_size() const { return buf_.size() - head_; }
    // Where, within the pending bytes, the next searches for "\n\n" and "\r\n\r\n" start:
    // no separator of that kind begins before it.
    std::size_t lf_scan_from() const { return lf_from_ - head_; }
    std::size_t crlf_scan_from() const { return crlf_from_ - head_; }

private:
    // Finds the next block in the held bytes: its end, the separator length and whether
    // the block holds no line feed.
    // `text`: the held bytes, or the piece being fed when none are held.
    bool next_block(std::string_view text, std::size_t& end, std::size_t& sep, bool& one_line);
    void compact();
    // What follows the last block of a piece cut without holding it.
    void keep_rest(std::string_view piece);

    std::string buf_;
    std::size_t head_ = 0;     // start of the unconsumed bytes in buf_
    std::size_t lf_from_ = 0;  // no "\n\n" starts in [head_, lf_from_)
    std::size_t crlf_from_ = 0;  // no "\r\n\r\n" starts in [head_, crlf_from_)
    bool lone_lf_ = false;       // [head_, lf_from_) may hold a line feed
    std::size_t max_pending_;
};

core::CoreError sse_overflow_error(std::size_t max_pending);

template <class F, class Take>
core::Result<void> SseSplitter::feed(std::string_view bytes, F&& on_block, Take&& take) {
    // With nothing held, the blocks are cut from the piece itself and only what follows the
    // last one is kept: a piece of whole events is not copied.
    const bool direct = buf_.empty();
    if (!direct) buf_.append(bytes);
    const std::string_view text = direct ? bytes : std::string_view(buf_);
    std::size_t end = 0, sep = 0;
    bool one_line = false;
    while (true) {
        if (direct) {
            if (std::size_t taken = take(text.substr(head_))) {
                // The blocks taken one after another, the search positions moved once after
                // them, as after blocks cut by the search: they held no line feed but their "\n\n".
                std::size_t at = head_;
                do {
                    at += taken;
                    taken = take(std::string_view(text.data() + at, text.size() - at));
                } while (taken != 0);
                head_ = at;
                if (lf_from_ < head_) lf_from_ = head_;
                if (crlf_from_ < head_) crlf_from_ = head_;
                lone_lf_ = lf_from_ > head_;
            }
        }
        if (!next_block(text, end, sep, one_line)) break;
        if constexpr (std::is_invocable_v<F&, std::string_view, bool>) {
            on_block(text.substr(head_, end - head_), one_line);
        } else {
            on_block(text.substr(head_, end - head_));
        }
        head_ = end + sep;
        if (lf_from_ < head_) lf_from_ = head_;
        if (crlf_from_ < head_) crlf_from_ = head_;
        // Bytes before lf_from_ that the search passed may hold a line feed.
        lone_lf_ = lf_from_ > head_;
    }
    if (direct) {
        keep_rest(bytes);
    } else {
        compact();
    }
    if (pending_size() > max_pending_) {
        buf_.clear();
        head_ = lf_from_ = crlf_from_ = 0;
        lone_lf_ = false;
        return sse_overflow_error(max_pending_);
    }
    return {};
}

}  // namespace zarvex::proxy::translation
