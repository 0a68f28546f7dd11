#include "gateway/pipeline/body_observer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "core/json/fast_scan.hpp"
#include "gateway/edge/api_error.hpp"
#include "net/async/worker_local.hpp"
#include "proxy/translation/json_body.hpp"

namespace zarvex::gateway::pipeline {
namespace {

using net::http::StreamItem;

std::uint32_t elapsed_ms(MonoInstant start, MonoInstant now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    if (ms <= 0) return 0;
    return ms >= std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(ms);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Inline for the usual line, which starts and ends with no space (the event's `\r` aside).
[[gnu::always_inline]] inline std::string_view trim_ascii(std::string_view s) {
    if (!s.empty() && static_cast<unsigned char>(s.front()) > ' ' && static_cast<unsigned char>(s.back()) > ' ') return s;
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

void scan_value(ObservedUsage& out, const nlohmann::json& value, bool with_details) {
    extract_usage(out.usage, value);
    if (!with_details) return;
    extract_finish_reasons(out.finish_reasons, out.last_reason, value);
    if (!out.model) out.model = extract_response_model(value);
}

// The one chunk of a buffered reply.
class WholeBody final : public net::http::BodyStream {
public:
    explicit WholeBody(std::string body) : body_(std::move(body)), sent_(body_.empty()) {}
    boost::asio::awaitable<StreamItem> next() override { co_return take(); }
    std::optional<StreamItem> try_next() override { return take(); }

private:
    StreamItem take() {
        if (sent_) return StreamItem::end();
        sent_ = true;
        return StreamItem::data(std::move(body_));
    }
    std::string body_;
    bool sent_;
};

// The context of a request that has none: it accounts nowhere. At namespace scope, so a
// read of it checks no guard.
const OutcomeContext kNowhere;

// The request's context, or one that accounts nowhere.
inline const OutcomeContext& outcome_of(const ObservedRequest& request) {
    return request.outcome ? *request.outcome : kNowhere;
}

}  // namespace

std::shared_ptr<const OutcomeContext> make_outcome_context(const request_log::RequestLogSink& log,
                                                           const admission::UsageSink& usage) {
    // Capture buffers shared by every gateway's responses.
    static const auto buffers = std::make_shared<CaptureBufferPool>();
    auto context = std::make_shared<OutcomeContext>();
    context->log = log;
    context->usage = usage;
    context->buffers = buffers;
    return context;
}

// ---- capture buffers ----------------------------------------------------------------------

// The queue keeps one node for itself.
CaptureBufferPool::CaptureBufferPool(std::size_t slots) : free_(slots + 1) {}

CaptureBufferPool::~CaptureBufferPool() {
    std::string* buffer = nullptr;
    while (free_.pop(buffer)) delete buffer;
}

namespace {

// The emptied buffers a thread keeps of one pool.
struct LocalBuffers {
    static constexpr std::size_t kSlots = 4;
    static constexpr std::size_t kMaxCapacity = 64 * 1024;  // larger ones go to the shared queue
    std::array<std::string, kSlots> slots;
    std::size_t count = 0;

    static LocalBuffers& of(const CaptureBufferPool* pool);
};

// Each worker keeps a few emptied buffers of one pool for itself: a response is usually
// observed on the thread that took its buffer, and the shared queue's head and tail are
// then not touched by every request of every worker. Keyed by the pool's address: a pool
// made where a destroyed one was may take its buffers, empty and right for any pool.
struct PoolBuffers : net::WorkerCache<const CaptureBufferPool*, LocalBuffers> {};

// The buffers kept of `pool`; those of another pool are let go.
inline LocalBuffers& LocalBuffers::of(const CaptureBufferPool* pool) {
    auto& kept = net::worker_local<PoolBuffers>();
    if (LocalBuffers* local = kept.find([&](const CaptureBufferPool* owner) { return owner == pool; })) return *local;
    return kept.keep(pool);
}

}  // namespace

std::string CaptureBufferPool::take() {
    LocalBuffers& local = LocalBuffers::of(this);
    if (local.count > 0) return std::move(local.slots[--local.count]);
    std::string* pooled = nullptr;
    if (free_.pop(pooled)) {
        std::string out = std::move(*pooled);
        delete pooled;
        return out;
    }
    std::string fresh;
    fresh.reserve(kInitialCapacity);
    return fresh;
}

void CaptureBufferPool::give_back(std::string&& buffer) {
    if (buffer.capacity() > kMaxPooledCapacity) {
        std::string().swap(buffer);  // an assignment of an empty text would keep the bytes
        return;
    }
    buffer.clear();
    LocalBuffers& local = LocalBuffers::of(this);
    if (buffer.capacity() <= LocalBuffers::kMaxCapacity && local.count < LocalBuffers::kSlots) {
        local.slots[local.count++] = std::move(buffer);
        return;
    }
    auto* kept = new std::string(std::move(buffer));
    if (!free_.bounded_push(kept)) delete kept;
}

// ---- scanning -----------------------------------------------------------------------------

ObservedUsage scan_captured_body(std::string_view captured, bool stream, bool with_details) {
    ObservedUsage out;
    scan_captured_into(out, captured, stream, with_details);
    return out;
}

void scan_captured_into(ObservedUsage& out, std::string_view captured, bool stream, bool with_details) {
    // Usage alone needs no value tree of the whole document.
    // Usage alone is read from a whole answer, which carries its usage, or from a stream line
    // the search below stopped at, which names "usage" or holds a backslash: no look for them.
    auto scan_document = [&](std::string_view text) {
        if (!with_details) {
            scan_named_document_usage(out.usage, text, proxy::translation::kMaxJsonDepth + 1);
        } else if (auto value = proxy::translation::parse_json(text)) {
            scan_value(out, *value, with_details);
        }
    };
    if (!stream) {
        scan_document(captured);
        return;
    }
    if (!with_details) {
        // Usage alone: only a line that names "usage" or holds an escape can report any,
        // so the search goes from one such line to the next.
        std::size_t from = 0;
        while (from < captured.size()) {
            const std::size_t hit = detail::next_usage_or_backslash(captured, from);
            if (hit == std::string_view::npos) break;
            // The line's start: a vector search back to `from` (rfind steps byte by byte).
            const void* before = ::memrchr(captured.data() + from, '\n', hit - from);
            const std::size_t start =
                before ? static_cast<std::size_t>(static_cast<const char*>(before) - captured.data()) + 1 : from;
            const std::size_t lf = captured.find('\n', hit);
            const std::size_t end = lf == std::string_view::npos ? captured.size() : lf;
            std::string_view line = trim_ascii(captured.substr(start, end - start));
            from = end + 1;
            if (!line.starts_with("data:")) continue;
            line = trim_ascii(line.substr(5));
            if (line != "[DONE]") scan_document(line);
        }
        return;
    }
    while (!captured.empty()) {
        const std::size_t lf = captured.find('\n');
        std::string_view line = trim_ascii(captured.substr(0, lf));
        captured.remove_prefix(lf == std::string_view::npos ? captured.size() : lf + 1);
        if (!line.starts_with("data:")) continue;
        line = trim_ascii(line.substr(5));
        if (line == "[DONE]") continue;
        scan_document(line);
    }
}

void scan_found_usage_into(ObservedUsage& out, std::string_view captured, const UsageFinds& finds) {
    if (!finds.whole || finds.searched > captured.size()) {
        scan_captured_into(out, captured, true, false);
        return;
    }
    // Each found event and the bytes from `searched` on are whole lines: their lines are
    // the ones the full scan reads, the others name no "usage" and hold no escape.
    for (std::size_t i = 0; i < finds.count; ++i) {
        const UsageFinds::Span& event = finds.events[i];
        if (event.counted) {
            const UsageTotals& c = event.counts;  // merged as the line's scan merges them: by maximum
            UsageTotals& t = out.usage;
            t.prompt_tokens = std::max(t.prompt_tokens, c.prompt_tokens);
            t.completion_tokens = std::max(t.completion_tokens, c.completion_tokens);
            t.total_tokens = std::max(t.total_tokens, c.total_tokens);
            t.cache_read_tokens = std::max(t.cache_read_tokens, c.cache_read_tokens);
            t.cache_creation_tokens = std::max(t.cache_creation_tokens, c.cache_creation_tokens);
            continue;
        }
        scan_captured_into(out, captured.substr(event.start, event.stop - event.start), true, false);
    }
    scan_captured_into(out, captured.substr(finds.searched), true, false);
}

// ---- bodies past the whole-body capture ---------------------------------------------------

namespace {

// Follows a JSON document as it passes and keeps the text of the top-level members that the
// readers at the end look at, each up to a bound; `document()` gives them as one object.
// The structure is followed (strings, brackets and their kinds, the nesting bound of the
// scanners), not the grammar of every scalar: such faults outside the kept members go unseen.
class MemberPicker {
public:
    explicit MemberPicker(std::size_t member_limit) : member_limit_(member_limit) {}

    void feed(std::string_view bytes) {
        for (std::size_t i = 0; i < bytes.size() && state_ != State::Failed; ++i) step(bytes[i]);
    }

    // The kept members as one object; none when the body was not one whole object.
    std::optional<std::string> document() {
        if (state_ != State::Done) return std::nullopt;
        std::string out = "{";
        for (const auto& [name, value] : members_) {
            if (out.size() > 1) out.push_back(',');
            out += '"';
            out += name;
            out += "\":";
            out += value;
        }
        out.push_back('}');
        return out;
    }

private:
    enum class State { Start, Bom1, Bom2, Key, InKey, Colon, Value, Scalar, Nested, AfterValue, Done, Failed };

    static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    bool wanted() const {
        std::string name = key_;
        if (name.find('\\') != std::string::npos) {
            auto decoded = proxy::translation::parse_json("\"" + key_ + "\"");
            if (!decoded || !decoded->is_string()) return false;
            name = decoded->get<std::string>();
        }
        static constexpr std::string_view kNames[] = {"usage",  "message",     "response",          "model",
                                                      "id",     "choices",     "stop_reason",       "status",
                                                      "delta",  "incomplete_details"};
        return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
    }

    void keep(char c) {
        if (!keeping_) return;
        if (value_.size() >= member_limit_) {
            keeping_ = false;
            value_ = std::string();
            return;
        }
        value_.push_back(c);
    }

    void end_member() {
        // A repeated member counts with its last value, also when that one was too long.
        if (keeping_) {
            members_.insert_or_assign(key_, std::move(value_));
        } else {
            members_.erase(key_);
        }
        value_.clear();
        keeping_ = false;
        state_ = State::AfterValue;
    }

    void begin_value(char c) {
        keeping_ = !key_ignored_ && wanted();
        if (c == '{' || c == '[') {
            closers_.assign(1, c == '{' ? '}' : ']');
            in_string_ = false;
            escape_ = false;
            state_ = State::Nested;
        } else if (c == '"') {
            closers_.clear();
            in_string_ = true;
            escape_ = false;
            state_ = State::Nested;
        } else {
            state_ = State::Scalar;
        }
        keep(c);
    }

    void nested(char c) {
        keep(c);
        if (in_string_) {
            if (escape_) {
                escape_ = false;
            } else if (c == '\\') {
                escape_ = true;
            } else if (c == '"') {
                in_string_ = false;
                if (closers_.empty()) end_member();
            }
            return;
        }
        if (c == '"') {
            in_string_ = true;
        } else if (c == '{' || c == '[') {
            // With the document's own object, within the scanners' nesting bound.
            if (closers_.size() + 2 > proxy::translation::kMaxJsonDepth + 1) {
                state_ = State::Failed;
                return;
            }
            closers_.push_back(c == '{' ? '}' : ']');
        } else if (c == '}' || c == ']') {
            if (c != closers_.back()) {
                state_ = State::Failed;
                return;
            }
            closers_.pop_back();
            if (closers_.empty()) end_member();
        }
    }

    void step(char c) {
        switch (state_) {
            case State::Start:
                if (c == '\xEF' && !bom_seen_) {
                    bom_seen_ = true;
                    state_ = State::Bom1;
                } else if (c == '{') {
                    state_ = State::Key;
                } else if (!is_ws(c)) {
                    state_ = State::Failed;
                }
                return;
            case State::Bom1:
                state_ = c == '\xBB' ? State::Bom2 : State::Failed;
                return;
            case State::Bom2:
                state_ = c == '\xBF' ? State::Start : State::Failed;
                return;
            case State::Key:
                if (c == '"') {
                    key_.clear();
                    key_ignored_ = false;
                    key_escape_ = false;
                    state_ = State::InKey;
                } else if (c == '}' && members_seen_ == 0) {
                    state_ = State::Done;
                } else if (!is_ws(c)) {
                    state_ = State::Failed;
                }
                return;
            case State::InKey:
                if (!key_escape_ && c == '"') {
                    state_ = State::Colon;
                    ++members_seen_;
                    return;
                }
                key_escape_ = !key_escape_ && c == '\\';
                // No name the readers look at is this long, even spelt with escapes.
                if (key_.size() < 128) {
                    key_.push_back(c);
                } else {
                    key_ignored_ = true;
                }
                return;
            case State::Colon:
                if (c == ':') {
                    state_ = State::Value;
                } else if (!is_ws(c)) {
                    state_ = State::Failed;
                }
                return;
            case State::Value:
                if (!is_ws(c)) begin_value(c);
                return;
            case State::Scalar:
                if (is_ws(c) || c == ',' || c == '}') {
                    end_member();
                    step(c);
                } else {
                    keep(c);
                }
                return;
            case State::Nested:
                nested(c);
                return;
            case State::AfterValue:
                if (c == ',') {
                    state_ = State::Key;  // a member must follow
                } else if (c == '}') {
                    state_ = State::Done;
                } else if (!is_ws(c)) {
                    state_ = State::Failed;
                }
                return;
            case State::Done:
                if (!is_ws(c)) state_ = State::Failed;
                return;
            case State::Failed:
                return;
        }
    }

    std::size_t member_limit_;
    State state_ = State::Start;
    bool bom_seen_ = false;
    std::string key_;
    bool key_escape_ = false;
    bool key_ignored_ = false;
    std::size_t members_seen_ = 0;
    std::string closers_;  // of the containers open inside the member's value
    bool in_string_ = false;
    bool escape_ = false;
    bool keeping_ = false;
    std::string value_;
    std::map<std::string, std::string> members_;
};

}  // namespace zarvex::gateway::pipeline

// What a body past the whole-body capture keeps.
struct CaptureOverflow {
    bool stream = false;
    bool with_details = false;
    // The body's first bytes, up to `head_limit`, for the tap and the payload capture.
    std::string head;
    std::size_t head_limit = 0;
    // A stream: what its ended lines report, and the line not ended yet (dropped up to its
    // end once it outgrows the bound).
    ObservedUsage seen;
    std::string partial;
    bool skipping_line = false;
    // A JSON body.
    MemberPicker members{ObservedBody::kKeptMemberLimit};

    std::size_t held() const { return head.size() + partial.size(); }

    void keep_head(std::string_view bytes) {
        if (head.size() < head_limit) head.append(bytes.substr(0, head_limit - head.size()));
    }

    void feed(std::string_view bytes) {
        keep_head(bytes);
        if (!stream) {
            members.feed(bytes);
            return;
        }
        if (!partial.empty() || skipping_line) {
            const std::size_t lf = bytes.find('\n');
            if (lf == std::string_view::npos) {
                hold(bytes);
                return;
            }
            if (!skipping_line) {
                partial.append(bytes.substr(0, lf + 1));
                scan_captured_into(seen, partial, true, with_details);
            }
            partial.clear();
            skipping_line = false;
            bytes.remove_prefix(lf + 1);
        }
        const std::size_t last = bytes.rfind('\n');
        if (last != std::string_view::npos) {
            scan_captured_into(seen, bytes.substr(0, last + 1), true, with_details);
            bytes.remove_prefix(last + 1);
        }
        hold(bytes);
    }

    void hold(std::string_view bytes) {
        if (skipping_line || bytes.empty()) return;
        if (partial.size() + bytes.size() > ObservedBody::kWholeCaptureLimit) {
            partial = std::string();
            skipping_line = true;
            return;
        }
        partial.append(bytes);
    }

    // What the body reports, at its end (or where it stopped).
    ObservedUsage finish(std::optional<std::string>& document) {
        if (!stream) {
            document = members.document();
            if (!document) return ObservedUsage();
            return scan_captured_body(*document, false, with_details);
        }
        if (!skipping_line && !partial.empty()) scan_captured_into(seen, partial, true, with_details);
        return std::move(seen);
    }
};

// ---- the wrapper --------------------------------------------------------------------------

ObservedBody::ObservedBody(std::unique_ptr<net::http::BodyStream> inner, std::unique_ptr<ObservedRequest> request)
    : inner_(std::move(inner)), request_(std::move(request)) {
    if (request_->hide_usage_chunk) usage_filter_ = std::make_unique<UsageChunkFilter>();
}

void ObservedBody::take_capture() {
    capture_taken_ = true;
    if (const auto& buffers = outcome_of(*request_).buffers) {
        capture_ = buffers->take();
    } else {
        capture_.reserve(CaptureBufferPool::kInitialCapacity);
    }
}

bool ObservedBody::read_whole_document(std::string_view bytes) {
    // Only the usage is read at the end: no tap, no payload capture, no span, no stream.
    if (request_->stream || span_ || tap_ || request_->row.capture_payloads || usage_filter_) return false;
    // A first piece of a longer body rarely ends where its object does: no reading in vain.
    std::size_t end = bytes.size();
    while (end > 0 && core::json::fast::is_ws(bytes[end - 1])) --end;
    if (end == 0 || bytes[end - 1] != '}' || bytes.size() > kWholeCaptureLimit) return false;
    UsageTotals usage;
    if (!scan_quick_document_usage(usage, bytes, proxy::translation::kMaxJsonDepth + 1)) return false;
    read_usage_ = usage;
    return true;
}

ObservedBody::~ObservedBody() {
    try {
        observe_response_end(*this);
    } catch (...) {
        // A destructor must not throw; the row of this one response is the loss.
    }
    inner_.reset();
    request_.reset();
}

bool ObservedBody::reads_usage_alone() const {
    return request_ && request_->stream && !span_ && !tap_ && !request_->row.capture_payloads && !usage_filter_;
}

void ObservedBody::read_usage_from(proxy::translation::KeptUsageEvents* events) {
    if (events && reads_usage_alone()) usage_events_ = events;
}

void ObservedBody::read_usage_events() {
    // Whole events, few, each of which may report usage: every data line is read, as the
    // scan of a stream for usage alone reads the lines its search stops at (a line that
    // names no "usage" and holds no escape reports nothing), without that search.
    // The counted frames read as their text would be: {"input_tokens":N,"output_tokens":M}
    // gives the prompt N (no cache counts beside it) and the completion M, merged by maximum.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    UsageTotals& t = usage_read_;
    t.prompt_tokens = std::max(t.prompt_tokens, static_cast<std::uint32_t>(std::min(usage_events_->input_tokens, kMax)));
    t.completion_tokens =
        std::max(t.completion_tokens, static_cast<std::uint32_t>(std::min(usage_events_->output_tokens, kMax)));
    std::string_view events = usage_events_->text;
    while (!events.empty()) {
        const void* lf = std::memchr(events.data(), '\n', events.size());
        const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - events.data()) : events.size();
        std::string_view line = trim_ascii(events.substr(0, end));
        events.remove_prefix(lf ? end + 1 : end);
        if (!line.starts_with("data:")) continue;
        line = trim_ascii(line.substr(5));
        if (line != "[DONE]") scan_named_document_usage(usage_read_, line, proxy::translation::kMaxJsonDepth + 1);
    }
    peak_held_ = std::max(peak_held_, usage_events_->size());
    usage_events_->clear();
}

void ObservedBody::pass_on(StreamItem& item) {
    if (observed_) return;
    switch (item.kind) {
        case StreamItem::Kind::Data:
            if (!first_byte_ms_) first_byte_ms_ = elapsed_ms(request_->started, outcome_of(*request_).now());
            if (usage_events_) {
                // Read as they come past a bound, as a long stream's capture is.
                if (usage_events_->size() > kUsageEventsHeld) read_usage_events();
                break;
            }
            if (read_usage_) {
                // Past a whole document, whitespace leaves it one; anything else does not.
                if (!text_after_ && item.bytes.find_first_not_of(" \t\n\r") != std::string::npos) text_after_ = true;
                break;
            }
            if (capture_.empty() && !overflow_ && read_whole_document(item.bytes)) break;
            if (!overflow_ && capture_.size() + item.bytes.size() <= ObservedBody::kWholeCaptureLimit) {
                if (!capture_taken_) take_capture();
                capture_.append(item.bytes);
                peak_held_ = std::max(peak_held_, capture_.size());
            } else {
                overflow(item.bytes);
            }
            break;
        case StreamItem::Kind::Error:
            if (!body_error_) body_error_ = item.bytes;
            // Failing before its first byte, the body is answered as a failed upstream read:
            // the client then gets the error in place of a response cut before its head.
            if (!first_byte_ms_ && !item.instead) {
                item.instead = std::make_shared<net::http::Response>(
                    edge::render_api_error(edge::api_errors::upstream_read_failed(item.bytes)));
                if (metrics::GatewayMetrics* metrics = outcome_of(*request_).log.metrics().get())
                    metrics->inc(metrics::Counter::upstream_errors_total);
            }
            break;
        case StreamItem::Kind::End:
            completed_ = true;
            observe_response_end(*this);
            break;
    }
}

void ObservedBody::overflow(std::string_view bytes) {
    if (!overflow_) {
        overflow_ = std::make_unique<CaptureOverflow>();
        CaptureOverflow& o = *overflow_;
        o.stream = request_->stream;
        o.with_details = static_cast<bool>(span_);
        // The tap reads the first events of a stream; the payload capture keeps `max_bytes`
        // of the text (and the bytes of a character cut there). A JSON body's tap reads the
        // kept members, and its payload is redacted from the whole value, which is not kept.
        if (tap_ && o.stream) o.head_limit = kWholeCaptureLimit;
        const request_log::RequestLogRow& row = request_->row;
        if (row.capture_payloads && (o.stream || row.capture_limits.redact_fields->empty())) {
            o.head_limit = std::max(o.head_limit, row.capture_limits.max_bytes + 4);
        }
        std::string kept = std::move(capture_);
        capture_ = std::string();
        o.feed(kept);
    }
    overflow_->feed(bytes);
    peak_held_ = std::max(peak_held_, overflow_->held());
}

bool ObservedBody::filter_usage_chunk(StreamItem& item) {
    if (item.kind == StreamItem::Kind::Data) {
        usage_filter_->filter(item.bytes);
        return item.bytes.empty();
    }
    if (item.kind == StreamItem::Kind::End) {
        // The end was observed: the next call gives it, after the bytes still held.
        std::string rest = usage_filter_->finish();
        if (!rest.empty()) item = StreamItem::data(std::move(rest));
    }
    return false;
}

boost::asio::awaitable<StreamItem> ObservedBody::next() {
    if (!inner_ || completed_) {
        StreamItem end = StreamItem::end();
        pass(end);
        co_return end;
    }
    for (;;) {
        StreamItem item = co_await inner_->next();
        pass(item);
        if (!hide(item)) co_return item;
    }
}

std::optional<StreamItem> ObservedBody::try_next() {
    // One item throughout, made where it is returned (an item is made an End one), and
    // returned as it is: an item is not moved on its way through.
    const bool ended = !inner_ || completed_;
    std::optional<StreamItem> item = ended ? std::optional<StreamItem>(std::in_place) : inner_->try_next();
    if (ended) {
        pass(*item);
        return item;
    }
    while (item) {
        pass(*item);
        if (!hide(*item)) break;
        item = inner_->try_next();
    }
    return item;
}

std::unique_ptr<ObservedBody> wrap_response_body(std::unique_ptr<net::http::BodyStream> inner, ObservedRequest&& request) {
    return std::make_unique<ObservedBody>(std::move(inner), std::make_unique<ObservedRequest>(std::move(request)));
}

std::unique_ptr<ObservedBody> wrap_response_body(std::unique_ptr<net::http::BodyStream> inner,
                                                 std::unique_ptr<ObservedRequest> request) {
    return std::make_unique<ObservedBody>(std::move(inner), std::move(request));
}

std::unique_ptr<net::http::BodyStream> whole_body_stream(std::string body) {
    return std::make_unique<WholeBody>(std::move(body));
}

void observe_response_end(ObservedBody& body) {
    if (body.observed_) return;
    // Worked on in place: the row alone is moved on, and a second call, however this one
    // ends, finds nothing to observe.
    body.observed_ = true;
    ObservedRequest& req = *body.request_;
    request_log::RequestLogRow& row = req.row;
    const OutcomeContext& outcome = outcome_of(req);
    metrics::GatewayMetrics* metrics = outcome.log.metrics().get();

    if (!body.completed_) {
        if (body.body_error_) {
            // The body failed on the gateway's side (upstream reset, stream bound): the
            // failure belongs to the target, not to the client.
            row.status = 502;
            if (row.error.empty()) row.error = *body.body_error_;
        } else {
            row.status = request_log::kClientDisconnectStatus;
            if (row.error.empty()) row.error = std::string(request_log::kClientDisconnected);
            if (metrics) metrics->inc(metrics::Counter::client_disconnects_total);
        }
    }

    const bool with_details = static_cast<bool>(body.span_);
    std::optional<std::string> document;  // what a JSON body past the capture kept of itself
    ObservedUsage seen;
    if (body.usage_events_) {
        body.read_usage_events();
        seen.usage = body.usage_read_;
    } else if (body.overflow_) {
        seen = body.overflow_->finish(document);
    } else if (body.read_usage_) {
        if (!body.text_after_) seen.usage = *body.read_usage_;
    } else if (body.usage_filter_ && req.stream && !with_details) {
        // The filter searched the relayed bytes already.
        scan_found_usage_into(seen, body.capture_, body.usage_filter_->finds());
    } else {
        scan_captured_into(seen, body.capture_, req.stream, with_details);
    }
    std::string_view head = body.capture_;
    if (body.overflow_) head = body.overflow_->head;
    const UsageTotals& usage = seen.usage;
    const std::uint32_t total = effective_total_tokens(usage);

    if (body.span_) {
        body.span_.record("gen_ai.usage.input_tokens", static_cast<std::uint64_t>(usage.prompt_tokens));
        body.span_.record("gen_ai.usage.output_tokens", static_cast<std::uint64_t>(usage.completion_tokens));
        if (seen.model) body.span_.record("gen_ai.response.model", *seen.model);
        std::string reasons = finish_reasons_text(seen.finish_reasons, seen.last_reason);
        if (!reasons.empty()) body.span_.record("gen_ai.response.finish_reasons", reasons);
        body.span_.end();
    }

    if (body.tap_) {
        BodyTap tap = std::move(body.tap_);
        body.tap_ = nullptr;
        if (!body.overflow_) {
            tap(body.capture_);
        } else if (req.stream) {
            // The events that ended within the kept bytes.
            const std::size_t lf = head.rfind('\n');
            tap(lf == std::string_view::npos ? std::string_view() : head.substr(0, lf + 1));
        } else {
            tap(document ? std::string_view(*document) : std::string_view());
        }
    }

    if (row.capture_payloads) {
        // Past the capture, a JSON body to redact leaves no payload: its prefix is not redacted.
        const bool without = body.overflow_ && !req.stream && !row.capture_limits.redact_fields->empty();
        if (!without) {
            row.response_payload =
                request_log::capture_payload(head, row.capture_limits.max_bytes, *row.capture_limits.redact_fields);
        }
    }

    if (!body.capture_taken_) {
        // No buffer was taken: nothing to hand back.
    } else if (outcome.buffers) {
        outcome.buffers->give_back(std::move(body.capture_));
    } else {
        std::string().swap(body.capture_);
    }
    body.overflow_.reset();

    row.cache_read_tokens = usage.cache_read_tokens;
    row.cache_write_tokens = usage.cache_creation_tokens;
    row.prompt_tokens = usage.prompt_tokens;
    row.completion_tokens = usage.completion_tokens;
    row.total_tokens = total;
    double cost = 0;
    if (req.price) {
        cost = response_cost(*req.price, usage);
    } else {
        row.unpriced = true;
    }
    row.cost_usd = cost;
    row.latency_ms = elapsed_ms(req.started, outcome.now());
    row.ttft_ms = body.first_byte_ms_.value_or(row.latency_ms);

    admission::UsageRecordPtr spend = std::move(req.spend);
    admission::UsageRecordPtr tokens = std::move(req.tokens);
    if (spend && cost > 0) {
        std::get<admission::SpendRecord>(*spend).cost_usd = cost;
    } else {
        spend.reset();
    }
    if (tokens && total > 0) {
        std::get<admission::TokensRecord>(*tokens).tokens = total;
    } else {
        tokens.reset();
    }
    admission::enqueue_usage_records(outcome.usage, std::move(spend), std::move(tokens));

    request_log::record_request_outcome(outcome.log, std::move(row));
}

}  // namespace zarvex::gateway
