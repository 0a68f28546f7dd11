#pragma once
// The end of a relayed response: `ObservedBody` wraps the body the client receives, copies
// the relayed bytes into a capture buffer (whole up to `kWholeCaptureLimit`; past that the
// body is read as it passes, see `CaptureOverflow`) and, exactly once, when the body has ended or
// is dropped before its end (client gone, body failed), accounts for the request: usage,
// cost, finish reasons and the answering model from the captured body, the span's GenAI
// attributes, the body tap (response-id registry), the payload capture, the usage records
// and finally the completed request-log row through `record_request_outcome`. The serving
// attempt's in-flight guard travels inside and is released when the wrapper goes. A usage
// chunk the client did not ask for is captured but not relayed (`hide_usage_chunk`). A
// translated stream read for its usage alone is not captured: the translation keeps the
// frames that may report usage, and those are read (`read_usage_from`).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/lockfree/queue.hpp>

#include "core/config/price_records.hpp"
#include "gateway/admission/usage_recorder.hpp"
#include "gateway/pipeline/usage.hpp"
#include "gateway/pipeline/usage_chunk.hpp"
#include "gateway/request_log/request_log.hpp"
#include "gateway/routing/in_flight.hpp"
#include "net/async/worker_local.hpp"
#include "net/http/response.hpp"
#include "proxy/translation/stream_translator.hpp"
#include "telemetry/span.hpp"

namespace zarvex::gateway::pipeline {

using MonoClock = std::chrono::steady_clock;
using MonoInstant = MonoClock::time_point;

// Capture buffers shared by all responses: a few emptied buffers kept by each thread, then
// a bounded lock-free queue of them.
class CaptureBufferPool {
public:
    static constexpr std::size_t kInitialCapacity = 4096;
    // Larger buffers are freed instead of kept.
    static constexpr std::size_t kMaxPooledCapacity = 1u << 20;

    explicit CaptureBufferPool(std::size_t slots = 1024);
    ~CaptureBufferPool();
    CaptureBufferPool(const CaptureBufferPool&) = delete;
    CaptureBufferPool& operator=(const CaptureBufferPool&) = delete;

    // A pooled buffer (empty), or a new one with kInitialCapacity reserved.
    std::string take();
    // Keeps the buffer, emptied, when it is at most kMaxPooledCapacity and a slot is free;
    // `buffer` is left empty, its bytes kept or freed.
    void give_back(std::string&& buffer);

private:
    boost::lockfree::queue<std::string*, boost::lockfree::fixed_sized<true>> free_;
};

// Where a finished response is accounted: the request log (with the metrics and the
// passive health publisher), the usage queue (absent without Redis) and the buffer pool.
// One is made per gateway state and shared by its requests: a request holds it by one
// pointer, not by copies of its handles.
struct OutcomeContext {
    request_log::RequestLogSink log{nullptr, nullptr};  // disabled
    admission::UsageSink usage;  // no queue without Redis
    std::shared_ptr<CaptureBufferPool> buffers;
    // Reads the monotonic clock; empty reads the steady clock (tests inject their own).
    std::function<MonoInstant()> clock;

    MonoInstant now() const { return clock ? clock() : MonoClock::now(); }
};

// The context of a gateway's requests: its request log and usage sink and the capture
// buffers every response shares.
std::shared_ptr<const OutcomeContext> make_outcome_context(const request_log::RequestLogSink& log,
                                                           const admission::UsageSink& usage);

// Called once with every byte that was relayed to the client.
using BodyTap = std::function<void(std::string_view captured)>;

// The serving attempt's in-flight guard, held by value (it has one owner at a time);
// released after the observer has run, when the wrapper goes.
using AttemptHold = routing::InFlightGuard;

// What the wrapper accounts for, handed over by the pipeline.
struct ObservedRequest {
    // Every request makes one, far larger than what malloc serves from its per-thread caches.
    static void* operator new(std::size_t size) { return net::SpareBlocks<ObservedRequest>::take(size); }
    static void operator delete(void* p) noexcept { net::SpareBlocks<ObservedRequest>::give(p); }

    bool stream = false;  // the body is a server-sent-event stream
    MonoInstant started;  // the request's start
    // Where the observer accounts; none accounts nowhere (no metrics, no row, no usage
    // records, the capture buffer freed).
    std::shared_ptr<const OutcomeContext> outcome;
    std::optional<core::config::ModelPriceConfig> price;  // of the served model, in the base currency
    // What the budget and rate-limit checks admitted the request against (a spend and a
    // tokens record); the observer fills in the cost and the tokens and hands them to the
    // usage recorder. On the heap, as the recorder takes them, and only where they apply.
    admission::UsageRecordPtr spend;
    admission::UsageRecordPtr tokens;
    request_log::RequestLogRow row;
    AttemptHold inflight;
    // The stream ends with a usage chunk the gateway asked for and the client did not: it is
    // captured and counted, but not relayed (`UsageChunkFilter`). The body's length then
    // differs from the relayed one: the response must go without one.
    bool hide_usage_chunk = false;
};

struct CaptureOverflow;

class ObservedBody final : public net::http::BodyStream {
public:
    // Every relayed response makes one: its blocks are kept by the worker for the next.
    static void* operator new(std::size_t size) { return net::SpareBlocks<ObservedBody>::take(size); }
    static void operator delete(void* p) noexcept { net::SpareBlocks<ObservedBody>::give(p); }

    // A body up to this size is kept whole for the readers at its end. A longer one is read
    // as it passes: a stream event by event (at most one unfinished line of up to this size
    // is held), a JSON body by its top-level members that the readers look at (each kept
    // only up to `kKeptMemberLimit`); the tap and the payload capture keep the first bytes
    // they can use.
    static constexpr std::size_t kWholeCaptureLimit = 16u << 20;
    static constexpr std::size_t kKeptMemberLimit = 1u << 20;
    // The most bytes of usage events (`read_usage_from`) held before they are read.
    static constexpr std::size_t kUsageEventsHeld = 64u << 10;

    ObservedBody(std::unique_ptr<net::http::BodyStream> inner, std::unique_ptr<ObservedRequest> request);
    // Observes the end when it was not observed yet, then releases the in-flight guard.
    ~ObservedBody() override;
    ObservedBody(const ObservedBody&) = delete;
    ObservedBody& operator=(const ObservedBody&) = delete;

    boost::asio::awaitable<net::http::StreamItem> next() override;
    std::optional<net::http::StreamItem> try_next() override;
    // A body failing before its first byte is answered 502 with the gateway's error.
    bool may_answer_instead() const override { return true; }

    void set_span(telemetry::Span span) { span_ = std::move(span); }
    void set_body_tap(BodyTap tap) { tap_ = std::move(tap); }
    // Whether nothing but the stream's usage is read at its end (no span, tap, payload
    // capture or hidden usage chunk): then `read_usage_from` may stand for the capture.
    bool reads_usage_alone() const;
    // `events` (kept by the inner body, which keeps in it the frames that may report usage,
    // as text or as their counts, and lets the reader empty it) is read for the usage in
    // place of every frame: the body is not captured. Call after the span and the tap are
    // set, before the first item; null changes nothing.
    void read_usage_from(proxy::translation::KeptUsageEvents* events);
    // True once the observer has run.
    bool observed() const { return observed_; }
    // The most bytes of the body held at once for the readers at its end.
    std::size_t peak_held_bytes() const { return peak_held_; }

private:
    friend void observe_response_end(ObservedBody& body);
    void pass(net::http::StreamItem& item) {
        // A frame after the first of a stream whose usage is read from kept events, which
        // are within their bound: nothing to note.
        if (usage_events_ && first_byte_ms_ && item.kind == net::http::StreamItem::Kind::Data && !observed_ &&
            usage_events_->size() <= kUsageEventsHeld) {
            return;
        }
        pass_on(item);
    }
    void pass_on(net::http::StreamItem& item);
    // Takes out of a passed item what the client must not see; true when nothing is left of it.
    // Inline for the usual body, which hides nothing.
    bool hide(net::http::StreamItem& item) { return usage_filter_ && filter_usage_chunk(item); }
    bool filter_usage_chunk(net::http::StreamItem& item);
    // A data frame that does not fit the whole-body capture.
    void overflow(std::string_view bytes);
    // The usage events held (`read_usage_from`) read into `usage_read_`, and emptied.
    void read_usage_events();
    // The capture buffer, taken before the first bytes go into it.
    void take_capture();
    // For the first bytes of a JSON body that nothing at the end reads but the usage: true when
    // they are one whole document, read now (`read_usage_`), and need no capture.
    bool read_whole_document(std::string_view bytes);

    std::unique_ptr<net::http::BodyStream> inner_;
    // Its outcome context is where the observer accounts; its row is taken by the observer,
    // and its in-flight guard goes with it, when the wrapper goes.
    std::unique_ptr<ObservedRequest> request_;
    bool observed_ = false;
    std::string capture_;
    telemetry::Span span_;
    BodyTap tap_;
    std::optional<std::uint32_t> first_byte_ms_;
    std::optional<std::string> body_error_;  // the inner body failed with this text
    bool completed_ = false;
    std::unique_ptr<UsageChunkFilter> usage_filter_;  // only where the usage chunk is hidden
    std::unique_ptr<CaptureOverflow> overflow_;       // once the body outgrew the capture
    bool capture_taken_ = false;
    // A JSON body whose first bytes were one whole document, read as they passed: its usage,
    // and whether anything but whitespace followed (the body then is no document, no usage).
    std::optional<UsageTotals> read_usage_;
    bool text_after_ = false;
    std::size_t peak_held_ = 0;
    // Read in place of the capture (`read_usage_from`), and what its texts read before held.
    proxy::translation::KeptUsageEvents* usage_events_ = nullptr;
    UsageTotals usage_read_;
};

std::unique_ptr<ObservedBody> wrap_response_body(std::unique_ptr<net::http::BodyStream> inner, ObservedRequest&& request);
std::unique_ptr<ObservedBody> wrap_response_body(std::unique_ptr<net::http::BodyStream> inner,
                                                 std::unique_ptr<ObservedRequest> request);

// A body of one chunk (a buffered reply) to wrap; an empty text gives no chunk.
std::unique_ptr<net::http::BodyStream> whole_body_stream(std::string body);

// Accounts for the response (see the file comment); runs at most once, later calls do
// nothing. Never fails.
void observe_response_end(ObservedBody& body);

// What the captured bytes report: usage, finish reasons and the first response model.
struct ObservedUsage {
    UsageTotals usage;
    std::map<std::uint64_t, std::string> finish_reasons;
    std::optional<std::string> last_reason;
    std::optional<std::string> model;
};
// Stream: every "data:" line's JSON (after trimming; "[DONE]" and unparsable lines skipped);
// otherwise the whole capture as one JSON value. `with_details` also reads reasons and model.
ObservedUsage scan_captured_body(std::string_view captured, bool stream, bool with_details);
// The same, adding to what `out` holds: scanning a stream's lines in pieces (each piece of
// whole lines) gives what scanning them at once gives.
void scan_captured_into(ObservedUsage& out, std::string_view captured, bool stream, bool with_details);
// A stream's usage as `scan_captured_into` without details reads it, from the events the
// usage filter's search found in `captured` and the bytes past its search (all of it when
// the finds are not whole).
void scan_found_usage_into(ObservedUsage& out, std::string_view captured, const UsageFinds& finds);

}  // namespace zarvex::gateway::pipeline
