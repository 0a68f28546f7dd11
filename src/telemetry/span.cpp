/*
 * Creates spans, keeps their state behind shared handles and gives each finished record to the
 * installed sink. The start functions all lead to Span::make, which fixes the ids, the parent and
 * the declared fields; later records can fill those fields but add none. A span finishes through
 * end or with its last handle, and both paths meet in State::finish, which lets only the first
 * through. One mutex per span guards its record and a process-wide one guards the sink slot; the
 * two are never held together.
 */
#include "telemetry/span.hpp"

#include <atomic>
#include <random>

#include "core/random.hpp"
#include "net/async/worker_local.hpp"
#include "telemetry/trace_context.hpp"

namespace zarvex::telemetry {

namespace {

std::mutex& sink_mutex() {
    static std::mutex mu;
    return mu;
}
std::shared_ptr<SpanSink>& sink_slot() {
    static std::shared_ptr<SpanSink> sink;
    return sink;
}
std::shared_ptr<SpanSink> load_sink() {
    std::lock_guard lock(sink_mutex());
    // Returns a counted copy made under the lock, so a sink that set_span_sink replaces stays
    // alive until the finish call using it is done.
    return sink_slot();
}

// Span and trace ids need to be unique, not secret: a per-thread generator seeded once
// from the secure source.
struct IdGenerator {
    std::mt19937_64 gen{[] {
        std::uint64_t seed = 0;
        core::random_bytes(&seed, sizeof seed);
        return seed;
    }()};
};

std::mt19937_64& id_generator() { return net::worker_local<IdGenerator>().gen; }

template <std::size_t N>
void random_nonzero(std::array<std::uint8_t, N>& out) {
    // Each draw fills eight bytes, lowest byte first: a 16-byte trace id takes two draws, an
    // 8-byte span id one. An all-zero result is drawn again, because SpanContext::valid reads it
    // as no id.
    auto& gen = id_generator();
    do {
        for (std::size_t i = 0; i < N; i += 8) {
            std::uint64_t v = gen();
            for (std::size_t j = 0; j < 8 && i + j < N; ++j) out[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
        }
    } while (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace

struct Span::State {
    mutable std::mutex mu;
    SpanRecord record;
    bool ended = false;

    void finish() {
        // Fetched before mu is taken, so the locks do not nest. The slot may have been emptied
        // after the flag was read, which is why sink itself is tested below.
        std::shared_ptr<SpanSink> sink = detail::sink_installed.load(std::memory_order_acquire) ? load_sink() : nullptr;
        SpanRecord copy;
        {
            std::lock_guard lock(mu);
            // Test and set share one lock, so when several threads end the span together, one of
            // them delivers the record.
            if (ended) return;
            ended = true;
            record.end_time = std::chrono::system_clock::now();
            // Without a sink nobody receives the record: no copy.
            if (sink) copy = record;
        }
        // Called with mu released and on a private copy: a slow sink does not block other handles,
        // and one that holds a handle to this span can use it without deadlock.
        if (sink) sink->on_span_end(copy);
    }
    // Covers spans that nobody ended explicitly; after an explicit end this call delivers nothing.
    ~State() { finish(); }
};

// One zero id is enough to refuse a context. A default-made context fails on both, and make relies
// on this to recognize an unusable parent.
bool SpanContext::valid() const {
    auto nonzero = [](const auto& a) { return std::any_of(a.begin(), a.end(), [](std::uint8_t b) { return b != 0; }); };
    return nonzero(trace_id) && nonzero(span_id);
}

std::string to_hex(const std::uint8_t* bytes, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // The high half comes first, so the bytes 0x0a 0xf0 give 0af0. Lower case matters:
        // parse_traceparent refuses upper-case digits.
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    return out;
}

std::string SpanContext::trace_id_hex() const { return to_hex(trace_id.data(), trace_id.size()); }
std::string SpanContext::span_id_hex() const { return to_hex(span_id.data(), span_id.size()); }

void set_span_sink(std::shared_ptr<SpanSink> sink) {
    std::lock_guard lock(sink_mutex());
    // The flag is stored before the slot, yet a reader that sees it must take this same mutex in
    // load_sink, so it cannot read the slot ahead of the assignment below.
    detail::sink_installed.store(sink != nullptr, std::memory_order_release);
    sink_slot() = std::move(sink);
}

void set_trace_export_enabled(bool on) { detail::trace_export.store(on, std::memory_order_relaxed); }

Span Span::make(std::string_view name, std::string_view target, SpanLevel level,
                std::initializer_list<FieldInit> fields, const SpanContext* parent) {
    auto st = std::make_shared<State>();
    SpanRecord& r = st->record;
    r.name = std::string(name);
    r.target = std::string(target);
    r.level = level;
    r.start_time = std::chrono::system_clock::now();
    // A usable parent passes on its trace id, sampling choice and trace state, and its span id
    // becomes the parent id. Otherwise the span starts a new trace, has no parent id and keeps the
    // default of being sampled.
    if (parent != nullptr && parent->valid()) {
        r.context.trace_id = parent->trace_id;
        r.context.sampled = parent->sampled;
        r.context.trace_state = parent->trace_state;
        r.parent_span_id = parent->span_id;
    } else {
        random_nonzero(r.context.trace_id);
    }
    random_nonzero(r.context.span_id);
    r.fields.reserve(fields.size());
    // Names are copied, so the caller's views need to last only for this call.
    for (const FieldInit& f : fields) r.fields.push_back(SpanField{std::string(f.name), f.value});
    return Span(std::move(st));
}

Span start_span(const RequestContext& ctx, std::string_view name, std::string_view target, SpanLevel level,
                std::initializer_list<FieldInit> fields) {
    return Span::start_child(ctx.span(), name, target, level, fields);
}

Span Span::start_child(const Span& parent, std::string_view name, std::string_view target, SpanLevel level,
                       std::initializer_list<FieldInit> fields) {
    if (parent.is_none()) return make(name, target, level, fields, nullptr);
    // A copy taken under the parent's lock, so make reads a stable value without holding it. An
    // ended parent still works, since its ids remain.
    const SpanContext ctx = parent.context();
    return make(name, target, level, fields, &ctx);
}

Span Span::start_remote(const std::optional<SpanContext>& parent, std::string_view name, std::string_view target,
                        SpanLevel level, std::initializer_list<FieldInit> fields) {
    return make(name, target, level, fields, parent ? &*parent : nullptr);
}

bool Span::record(std::string_view field, FieldValue value) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    if (state_->ended) return false;
    // Recording again overwrites the value, so the sink gets the last one set before the end. If a
    // name was declared twice, the first entry takes it.
    for (SpanField& f : state_->record.fields) {
        if (f.name == field) {
            f.value = std::move(value);
            return true;
        }
    }
    return false;
}

bool Span::has_field(std::string_view field) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    for (const SpanField& f : state_->record.fields)
        if (f.name == field) return true;
    return false;
}

// Absence has two forms: nullopt for an undeclared field or an empty handle, and a monostate value
// for a field declared but not yet recorded.
std::optional<FieldValue> Span::field(std::string_view field) const {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mu);
    for (const SpanField& f : state_->record.fields)
        if (f.name == field) return f.value;
    return std::nullopt;
}

void Span::end() const {
    if (state_) state_->finish();
}

bool Span::ended() const {
    // An empty handle counts as ended, in line with record refusing it.
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->ended;
}

SpanContext Span::context() const {
    if (!state_) return {};
    std::lock_guard lock(state_->mu);
    return state_->record.context;
}

std::chrono::system_clock::time_point Span::start_time() const {
    if (!state_) return {};
    std::lock_guard lock(state_->mu);
    return state_->record.start_time;
}

void set_tenant_span_attributes(const RequestContext& ctx, std::string_view org_id, std::string_view team_id,
                                std::string_view project_id) {
    // The request span from make_request_span declares these fields, but the child spans started
    // below do not. While a SpanScope makes one of those children current, the records return
    // false and the ids are dropped.
    const Span& cur = ctx.span();
    if (cur.is_none()) return;
    if (!org_id.empty()) cur.record("zarvex.org.id", org_id);
    if (!team_id.empty()) cur.record("zarvex.team.id", team_id);
    if (!project_id.empty()) cur.record("zarvex.project.id", project_id);
}

Span start_auth_span(const RequestContext& ctx) {
    return start_span(ctx, span_names::auth, kHandlersTarget, SpanLevel::info);
}

Span start_route_select_span(const RequestContext& ctx) {
    return start_span(ctx, span_names::route_select, kHandlersTarget, SpanLevel::info,
                      {"route", "strategy", "candidates"});
}

Span start_guardrails_pre_span(const RequestContext& ctx, bool webhook_enabled) {
    return start_span(ctx, span_names::guardrails_pre, kHandlersTarget, SpanLevel::info,
                       {"redacted", {"webhook", webhook_enabled}});
}

Span start_guardrails_post_span(const RequestContext& ctx) {
    return start_span(ctx, span_names::guardrails_post, kHandlersTarget, SpanLevel::info);
}

Span start_cache_lookup_span(const RequestContext& ctx) {
    return start_span(ctx, span_names::cache_lookup, kHandlersTarget, SpanLevel::info, {"hit", "kind"});
}

Span start_queue_wait_span(const RequestContext& ctx, std::string_view provider) {
    // Converted to std::string because FieldValue has no string_view alternative.
    return start_span(ctx, span_names::queue_wait, kQueueTarget, SpanLevel::info,
                      {{"provider", std::string(provider)}});
}

Span start_translate_request_span(const RequestContext& ctx) {
    return start_span(ctx, span_names::translate_request, kProxyTarget, SpanLevel::info);
}

Span start_upstream_request_span(const RequestContext& ctx, std::uint32_t attempt, std::string_view provider,
                                 std::string_view upstream_model, std::string_view endpoint_path) {
    // The attempt is widened explicitly, since a 32-bit unsigned value fits both 64-bit integer
    // alternatives of FieldValue and would be ambiguous. Names without a value are declared so
    // that later records, such as the reply status, find them.
    Span s = start_span(ctx, span_names::upstream_request, kHandlersTarget, SpanLevel::info,
                         {{"attempt", std::uint64_t{attempt}},
                          "otel.name",
                          {"otel.kind", std::string("client")},
                          "gen_ai.operation.name",
                          {"gen_ai.provider.name", std::string(provider)},
                          {"gen_ai.system", std::string(provider)},
                          {"gen_ai.request.model", std::string(upstream_model)},
                          "gen_ai.output.type",
                          "gen_ai.response.model",
                          "gen_ai.response.finish_reasons",
                          "gen_ai.usage.input_tokens",
                          "gen_ai.usage.output_tokens",
                          "error.type",
                          "http.response.status_code"});
    if (auto kind = request_kind_label(endpoint_path)) {
        s.record("gen_ai.operation.name", kind->operation);
        // Operation chat with model m1 gives the name "chat m1"; an empty model gives just "chat",
        // with no trailing space.
        s.record("otel.name", upstream_model.empty()
                                  ? std::string(kind->operation)
                                  : std::string(kind->operation) + " " + std::string(upstream_model));
        if (kind->output_type) s.record("gen_ai.output.type", *kind->output_type);
    }
    return s;
}

void record_upstream_status(const Span& span, std::uint16_t status) {
    if (span.is_none()) return;
    span.record("http.response.status_code", FieldValue(std::uint64_t{status}));
    // A 200 records the status alone, a 404 also sets error.type to "404", and a 418 sets it to
    // "client_error".
    if (status >= 400) span.record("error.type", status_class_label(status));
}

Span start_control_request_span(const RequestContext& ctx, std::string_view route, std::string_view method) {
    return start_span(ctx, span_names::control_request, kControlTraceTarget, SpanLevel::info,
                       {{"http.route", std::string(route)},
                        {"http.request.method", std::string(method)},
                        "http.response.status_code"});
}

Span start_snapshot_build_span(const RequestContext& ctx) {
    return start_span(ctx, span_names::snapshot_build, kSnapshotTarget, SpanLevel::info,
                       {"config_version", "payload_bytes", "outcome"});
}

Span start_snapshot_sanitize_span(const RequestContext& ctx) {
    return start_span(ctx, span_names::snapshot_sanitize, kSnapshotTarget, SpanLevel::info);
}

Span start_snapshot_encode_span(const RequestContext& ctx) {
    return start_span(ctx, span_names::snapshot_encode, kSnapshotTarget, SpanLevel::info);
}

}  // namespace zarvex::telemetry
