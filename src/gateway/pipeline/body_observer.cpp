#include "gateway/pipeline/body_observer.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "proxy/translation/common.hpp"

namespace zarvex::gateway {
namespace {

using net::http::StreamItem;

std::uint32_t elapsed_ms(MonoInstant start, MonoInstant now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    if (ms <= 0) return 0;
    return ms >= std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(ms);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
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

}  // namespace

// ---- capture buffers ----------------------------------------------------------------------

// The queue keeps one node for itself.
CaptureBufferPool::CaptureBufferPool(std::size_t slots) : free_(slots + 1) {}

CaptureBufferPool::~CaptureBufferPool() {
    std::string* buffer = nullptr;
    while (free_.pop(buffer)) delete buffer;
}

namespace {

// Each thread keeps a few emptied buffers of one pool for itself: a response is usually
// observed on the thread that took its buffer, and the shared queue's head and tail are
// then not touched by every request of every worker.
struct LocalBuffers {
    static constexpr std::size_t kSlots = 4;
    static constexpr std::size_t kMaxCapacity = 64 * 1024;  // larger ones go to the shared queue
    const CaptureBufferPool* owner = nullptr;
    std::array<std::string, kSlots> slots;
    std::size_t count = 0;

    // The cache, emptied when it held another pool's buffers.
    static LocalBuffers& of(const CaptureBufferPool* pool) {
        thread_local LocalBuffers local;
        if (local.owner != pool) {
            for (std::size_t i = 0; i < local.count; ++i) std::string().swap(local.slots[i]);
            local.count = 0;
            local.owner = pool;
        }
        return local;
    }
};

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

void CaptureBufferPool::give_back(std::string buffer) {
    if (buffer.capacity() > kMaxPooledCapacity) return;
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
    // Usage alone needs no value tree of the whole document.
    auto scan_document = [&](std::string_view text) {
        if (!with_details) {
            scan_document_usage(out.usage, text, proxy::translation::kMaxJsonDepth + 1);
        } else if (auto value = proxy::translation::parse_json(text)) {
            scan_value(out, *value, with_details);
        }
    };
    if (!stream) {
        scan_document(captured);
        return out;
    }
    if (!with_details) {
        // Usage alone: only a line that names "usage" or holds an escape can report any,
        // so the search goes from one such line to the next.
        std::size_t backslash = 0, usage = 0;
        std::size_t from = 0;
        while (from < captured.size()) {
            if (backslash != std::string_view::npos && backslash < from) backslash = captured.find('\\', from);
            if (usage != std::string_view::npos && usage < from) usage = captured.find("usage", from);
            const std::size_t hit = std::min(backslash, usage);
            if (hit == std::string_view::npos) break;
            const std::size_t before = captured.rfind('\n', hit);
            const std::size_t start = before == std::string_view::npos || before < from ? from : before + 1;
            const std::size_t lf = captured.find('\n', hit);
            const std::size_t end = lf == std::string_view::npos ? captured.size() : lf;
            std::string_view line = trim_ascii(captured.substr(start, end - start));
            from = end + 1;
            if (!line.starts_with("data:")) continue;
            line = trim_ascii(line.substr(5));
            if (line != "[DONE]") scan_document(line);
        }
        return out;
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
    return out;
}

// ---- the wrapper --------------------------------------------------------------------------

ObservedBody::ObservedBody(std::unique_ptr<net::http::BodyStream> inner, std::unique_ptr<ObservedRequest> request)
    : inner_(std::move(inner)), request_(std::move(request)) {
    outcome_ = std::move(request_->outcome);
    inflight_ = std::move(request_->inflight);
    if (request_->hide_usage_chunk) usage_filter_ = std::make_unique<UsageChunkFilter>();
    if (outcome_.buffers) {
        capture_ = outcome_.buffers->take();
    } else {
        capture_.reserve(CaptureBufferPool::kInitialCapacity);
    }
}

ObservedBody::~ObservedBody() {
    try {
        observe_response_end(*this);
    } catch (...) {
        // A destructor must not throw; the row of this one response is the loss.
    }
    inner_.reset();
    inflight_.reset();
}

void ObservedBody::pass(StreamItem& item) {
    if (!request_) return;
    switch (item.kind) {
        case StreamItem::Kind::Data:
            if (!first_byte_ms_) first_byte_ms_ = elapsed_ms(request_->started, outcome_.now());
            capture_.append(item.bytes);
            break;
        case StreamItem::Kind::Error:
            if (!body_error_) body_error_ = item.bytes;
            break;
        case StreamItem::Kind::End:
            completed_ = true;
            observe_response_end(*this);
            break;
    }
}

bool ObservedBody::hide(StreamItem& item) {
    if (!usage_filter_) return false;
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
    if (!inner_ || completed_) {
        StreamItem end = StreamItem::end();
        pass(end);
        return end;
    }
    for (;;) {
        auto item = inner_->try_next();
        if (!item) return item;
        pass(*item);
        if (!hide(*item)) return item;
    }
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
    if (!body.request_) return;
    // Worked on in place and dropped on the way out, however that is: the row alone is
    // moved on, and a second call finds nothing to observe.
    struct Taken {
        std::unique_ptr<ObservedRequest>& held;
        ~Taken() { held.reset(); }
    } taken{body.request_};
    ObservedRequest& req = *body.request_;
    RequestLogRow& row = req.row;
    const OutcomeContext& outcome = body.outcome_;
    GatewayMetrics* metrics = outcome.log.metrics().get();

    if (!body.completed_) {
        if (body.body_error_) {
            // The body failed on the gateway's side (upstream reset, stream bound): the
            // failure belongs to the target, not to the client.
            row.status = 502;
            if (row.error.empty()) row.error = *body.body_error_;
        } else {
            row.status = kClientDisconnectStatus;
            if (row.error.empty()) row.error = std::string(kClientDisconnected);
            if (metrics) metrics->inc(Counter::client_disconnects_total);
        }
    }

    const bool with_details = static_cast<bool>(body.span_);
    ObservedUsage seen = scan_captured_body(body.capture_, req.stream, with_details);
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
        tap(body.capture_);
    }

    if (row.capture_payloads) {
        row.response_payload =
            capture_payload(body.capture_, row.capture_limits.max_bytes, *row.capture_limits.redact_fields);
    }

    if (outcome.buffers) outcome.buffers->give_back(std::move(body.capture_));
    body.capture_ = std::string();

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

    if (req.spend && cost > 0) {
        std::get<admission::SpendRecord>(*req.spend).cost_usd = cost;
        admission::enqueue_usage_record(outcome.usage, std::move(req.spend));
    }
    req.spend.reset();
    if (req.tokens && total > 0) {
        std::get<admission::TokensRecord>(*req.tokens).tokens = total;
        admission::enqueue_usage_record(outcome.usage, std::move(req.tokens));
    }
    req.tokens.reset();

    record_request_outcome(outcome.log, std::move(row));
}

}  // namespace zarvex::gateway
