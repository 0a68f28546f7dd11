/*
 * Turns spans, log events and metric samples into OTLP requests and sends them from background
 * threads. The installed sinks copy spans and log events into a BatchExporter's queue, and its
 * thread takes them out in batches; MetricExporter's thread pulls samples from its sources on a
 * timer. Both hand the encoded request to send_until_shutdown, and items that could not be sent
 * are added to the shared g_dropped counters. Stopping takes two calls in order: begin_shutdown
 * fixes the deadline and wakes the thread, then finish_shutdown waits, cancels a late send and
 * joins.
 */
#include "telemetry/otlp/otlp_export.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/logging.hpp"
#include "core/text/ascii.hpp"
#include "core/text/whitespace.hpp"
#include "telemetry/labelled_family.hpp"
#include "telemetry/otlp/wire.hpp"
#include "telemetry/span.hpp"

#ifndef ZARVEX_TELEMETRY_VERSION
#define ZARVEX_TELEMETRY_VERSION "0.0.0"
#endif

namespace zarvex::telemetry::otlp {

namespace {

using Clock = std::chrono::steady_clock;

// The exporters' own events: never exported themselves, so a failing collector cannot feed
// its own queue.
constexpr std::string_view kOtlpTarget = "zarvex_telemetry::otlp";

// Indexed as [signal][reason] by the enumerators' numeric values, so a new Signal or DropReason
// needs a larger array here and a place in drop_collector's loops.
std::array<std::array<std::atomic<std::uint64_t>, 2>, 3> g_dropped{};

std::size_t index(Signal s) { return static_cast<std::size_t>(s); }
std::size_t index(DropReason r) { return static_cast<std::size_t>(r); }

// The GenAI semantic-convention bucket boundaries, in seconds.
const std::vector<double> kDurationBounds = {0.01, 0.02, 0.04, 0.08, 0.16, 0.32, 0.64,
                                             1.28, 2.56, 5.12, 10.24, 20.48, 40.96, 81.92};
const std::vector<double> kTtftBounds = {0.001, 0.005, 0.01, 0.02, 0.04, 0.06, 0.08, 0.1,
                                         0.25,  0.5,   0.75, 1.0,  2.5,  5.0,  7.5,  10.0};
const std::vector<double> kTpotBounds = {0.01, 0.025, 0.05, 0.075, 0.1, 0.15, 0.2, 0.3, 0.4, 0.5, 0.75, 1.0, 2.5};

// A histogram of non-negative real values with fixed bounds.
class RealHistogram {
public:
    // Keeps a reference to `bounds`, so the vector must outlive the histogram; the constants above
    // do. There is one more counter than there are bounds, for values above the last one.
    explicit RealHistogram(const std::vector<double>& bounds)
        : bounds_(bounds), counts_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
        // Before C++20 a new array of atomics starts with indeterminate values, so each one is set
        // by hand.
        for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
    }
    void record(double v) {
        // Finds the first bound that is not below v, so upper bounds are inclusive. With
        // kDurationBounds, 0.04 passes 0.01 and 0.02 and stops at index 2, while 100 passes all 14
        // bounds and lands in the extra slot 14.
        std::size_t i = 0;
        while (i < bounds_.size() && v > bounds_[i]) ++i;
        counts_[i].fetch_add(1, std::memory_order_relaxed);
        double cur = sum_.load(std::memory_order_relaxed);
        // Adds to the double without a lock: a failed exchange reloads `cur` with the current sum,
        // and the addition is tried again on that value.
        while (!sum_.compare_exchange_weak(cur, cur + v, std::memory_order_relaxed)) {
        }
        count_.fetch_add(1, std::memory_order_relaxed);
    }
    // Turns the per-bucket counters into running totals. After recording 0.015, 0.03 and 100 with
    // kDurationBounds, the buckets read 0.01:0, 0.02:1, 0.04:2 and stay at 2 up to 81.92, while
    // count is 3: values above the last bound show only in the count.
    MetricSample sample(const InstrumentInfo& info) const {
        MetricSample s;
        s.kind = MetricKind::histogram;
        s.name = std::string(info.name);
        s.help = std::string(info.description);
        s.unit = std::string(info.unit);
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < bounds_.size(); ++i) {
            cumulative += counts_[i].load(std::memory_order_relaxed);
            s.buckets.emplace_back(bounds_[i], cumulative);
        }
        s.sum = sum_.load(std::memory_order_relaxed);
        // Records may run during this read, and record() raises a bucket before count_, so the
        // buckets can be ahead of the total. Taking the larger keeps the count from falling below
        // the last bucket.
        s.count = std::max(count_.load(std::memory_order_relaxed), cumulative);
        return s;
    }

private:
    const std::vector<double>& bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
    std::atomic<double> sum_{0};
    std::atomic<std::uint64_t> count_{0};
};

constexpr InstrumentInfo kGenAiDuration{"gen_ai.client.operation.duration", "GenAI operation duration", "s"};
constexpr InstrumentInfo kGenAiTtft{"gen_ai.server.time_to_first_token", "Time to generate first token", "s"};
constexpr InstrumentInfo kGenAiTpot{"gen_ai.server.time_per_output_token",
                                    "Time per output token generated after the first token", "s"};

}  // namespace

// ---- drops ----

std::uint64_t dropped_count(Signal signal, DropReason reason) {
    return g_dropped[index(signal)][index(reason)].load(std::memory_order_relaxed);
}

// Relaxed order is enough because each counter stands alone and nothing else is published through
// it.
void count_dropped(Signal signal, DropReason reason, std::uint64_t n) {
    g_dropped[index(signal)][index(reason)].fetch_add(n, std::memory_order_relaxed);
}

std::shared_ptr<const MetricsCollector> drop_collector() {
    return make_collector([](std::vector<MetricSample>& out) {
        for (Signal s : {Signal::traces, Signal::logs, Signal::metrics}) {
            for (DropReason r : {DropReason::queue_full, DropReason::export_failed}) {
                if (dropped_count(s, r) == 0) continue;  // a series appears with its first drop
                MetricSample m = scalar_sample(
                    MetricKind::counter, "zarvex_otlp_dropped_total",
                    "telemetry items dropped by the OTLP exporters (queue full, or refused after retries)",
                    static_cast<double>(dropped_count(s, r)));
                m.labels.emplace_back("signal", std::string(signal_name(s)));
                m.labels.emplace_back("reason", r == DropReason::queue_full ? "queue_full" : "export_failed");
                out.push_back(std::move(m));
            }
        }
    });
}

// ---- GenAI histograms ----

struct GenAiHistograms::Impl {
    // The three histograms of one provider and model pair. They are built on the first record, and
    // `once` makes racing first callers wait until all three exist.
    struct Slot {
        std::once_flag once;
        std::unique_ptr<RealHistogram> duration, ttft, tpot;
    };
    LabelledFamily<Slot, 2> family;
};

GenAiHistograms::GenAiHistograms() : impl_(std::make_unique<Impl>()) {}
GenAiHistograms::~GenAiHistograms() = default;

// Finds the slot of the label pair and records into its histograms without a lock of its own. A
// call without a per-token time leaves the tpot histogram as it is, so the three counts of one
// slot can differ.
void GenAiHistograms::record(std::string_view provider, std::string_view model, double latency_s, double ttft_s,
                             std::optional<double> tpot_s) {
    Impl::Slot& slot = impl_->family.get({provider, model});
    std::call_once(slot.once, [&] {
        slot.duration = std::make_unique<RealHistogram>(kDurationBounds);
        slot.ttft = std::make_unique<RealHistogram>(kTtftBounds);
        slot.tpot = std::make_unique<RealHistogram>(kTpotBounds);
    });
    slot.duration->record(latency_s);
    slot.ttft->record(ttft_s);
    if (tpot_s) slot.tpot->record(*tpot_s);
}

// Walks the same snapshot of series once per instrument, so the output holds all durations first,
// then all first-token times, then all per-token times.
void GenAiHistograms::collect(std::vector<MetricSample>& out) const {
    const auto series = impl_->family.series();
    auto add = [&](const InstrumentInfo& info, const std::unique_ptr<RealHistogram> Impl::Slot::*member) {
        for (const auto& [labels, slot] : series) {
            const auto& h = (*slot).*member;
            if (!h) continue;
            MetricSample s = h->sample(info);
            // A pair that never reported a per-token time has an empty tpot histogram; it is left
            // out instead of being exported as a series of zeros.
            if (s.count == 0) continue;
            s.labels.emplace_back("gen_ai.provider.name", labels[0]);
            s.labels.emplace_back("gen_ai.request.model", labels[1]);
            out.push_back(std::move(s));
        }
    };
    add(kGenAiDuration, &Impl::Slot::duration);
    add(kGenAiTtft, &Impl::Slot::ttft);
    add(kGenAiTpot, &Impl::Slot::tpot);
}

// ---- resource ----

std::optional<std::string> node_id_from_env(const core::EnvLookup& env) {
    for (const char* name : {"ZARVEX_NODE_ID", "HOSTNAME"}) {
        auto v = env(name);
        if (!v) continue;
        const std::string_view t = core::text::trim(*v);
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> resource_attributes(const ResourceInfo& info) {
    std::vector<std::pair<std::string, std::string>> out = {{"service.name", info.service_name.value_or("zarvex")},
                                                            {"service.version", ZARVEX_TELEMETRY_VERSION}};
    if (!info.role.empty()) out.emplace_back("zarvex.node.role", info.role);
    if (info.node_id) {
        out.emplace_back("service.instance.id", *info.node_id);
        out.emplace_back("zarvex.node.id", *info.node_id);
    }
    // Counts the entries built above, which win over given ones of the same key. With a role and a
    // node id this is 5, so a given service.name or zarvex.node.id is ignored.
    const std::size_t own = out.size();
    for (const auto& given : info.attributes) {
        // Computed again on each pass because emplace_back may reallocate and invalidate
        // iterators. The search stops here, so keys are compared with the built-in entries only,
        // and duplicates among the given attributes are kept.
        const auto first_given = out.begin() + static_cast<std::ptrdiff_t>(own);
        const auto same_key = [&](const auto& a) { return a.first == given.first; };
        if (std::find_if(out.begin(), first_given, same_key) != first_given) continue;
        out.emplace_back(given);
    }
    return out;
}

// Splits before decoding, so a comma written as %2C stays inside its value. Example: "a=1,
// b=x%20y,a=2" gives b="x y" and then a="2".
std::vector<std::pair<std::string, std::string>> parse_resource_attributes(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view entry = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        // Only the first "=" separates, so "k=a=b" has the key "k" and the value "a=b".
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = core::text::trim(entry.substr(0, eq));
        auto value = core::text::percent_decoded(core::text::trim(entry.substr(eq + 1)));
        if (key.empty() || !value) continue;
        auto same = std::find_if(out.begin(), out.end(), [&](const auto& a) { return a.first == key; });
        // The replaced entry is erased and the new one appended, so a repeated key takes the
        // position of its last occurrence.
        if (same != out.end()) out.erase(same);
        out.emplace_back(std::string(key), std::move(*value));
    }
    return out;
}

// A node id that the caller set is kept, but OTEL_RESOURCE_ATTRIBUTES, once set, replaces the
// caller's whole attribute list instead of merging with it.
ResourceInfo resource_from_env(ResourceInfo info, const core::EnvLookup& env) {
    if (!info.node_id) info.node_id = node_id_from_env(env);
    if (auto text = env("OTEL_RESOURCE_ATTRIBUTES")) info.attributes = parse_resource_attributes(*text);
    if (auto name = env("OTEL_SERVICE_NAME"); name && !core::text::is_blank(*name)) {
        info.service_name = std::string(core::text::trim(*name));
    } else {
        // Reached when OTEL_SERVICE_NAME is unset or blank. A non-blank service.name attribute
        // then overrides the caller's service_name; without one the caller's value stays.
        for (const auto& [key, value] : info.attributes)
            if (key == "service.name" && !core::text::is_blank(value)) info.service_name = value;
    }
    return info;
}

// ---- retry ----

namespace {

// Sends one request, retrying retryable failures with doubling backoff. `give_up` answers
// the instant after which no further attempt starts (the shutdown deadline, or none).
// `wait` sleeps until an instant or until woken for shutdown.
bool send_with_retry(Transport& transport, const google::protobuf::Message& request, const SignalSettings& signal,
                     const RetrySettings& retry, const std::function<std::optional<Clock::time_point>()>& give_up,
                     const std::function<void(Clock::time_point)>& wait) {
    // The wait doubles up to the maximum. Starting at 1 s with a maximum of 5 s, the waits are 1,
    // 2, 4 and 5 s, so five attempts spend 12 s waiting besides the sends themselves.
    auto backoff = retry.initial_backoff;
    for (int attempt = 1;; ++attempt) {
        auto timeout = signal.timeout;
        // Asked again before each attempt, because a shutdown may have begun since the last one.
        // The send then gets no more than the time left: a 10 s timeout with 3 s to go becomes 3
        // s. Less than a millisecond left rounds to zero and ends the attempts.
        if (auto deadline = give_up()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return false;
            timeout = std::min(timeout, left);
        }
        const SendResult r = transport.send(request, timeout);
        if (r.ok) return true;
        // Reached on a final refusal or on the last allowed attempt. The two deadline exits return
        // false without this warning, but the callers still count the items as dropped.
        if (!r.retryable || attempt >= retry.max_attempts) {
            core::log_warn(kOtlpTarget, "OTLP export failed",
                           {{"signal", signal_name(signal.signal)}, {"error", r.error}, {"attempts", attempt}});
            return false;
        }
        auto next = Clock::now() + backoff;
        // Gives up at once when the next attempt would start at or after the deadline, instead of
        // sleeping through time in which nothing more can be sent.
        if (auto deadline = give_up(); deadline && next >= *deadline) return false;
        wait(next);
        backoff = std::min(backoff * 2, retry.max_backoff);
    }
}

// `send_with_retry` for an exporter thread whose shutdown state (`stopping`, `deadline`) is
// guarded by `mu` and signalled on `cv`: retries go on until the shutdown deadline.
bool send_until_shutdown(Transport& transport, const google::protobuf::Message& request, const SignalSettings& signal,
                         const RetrySettings& retry, std::mutex& mu, std::condition_variable& cv, const bool& stopping,
                         const Clock::time_point& deadline) {
    return send_with_retry(
        transport, request, signal, retry,
        [&]() -> std::optional<Clock::time_point> {
            // The flag and the deadline arrive as references and are read under `mu` each time, so
            // a shutdown that begins mid-retry counts from the next check. The caller must not
            // hold `mu`, as locking it twice from one thread is undefined.
            std::lock_guard lock(mu);
            if (stopping) return deadline;
            return std::nullopt;
        },
        [&](Clock::time_point until) {
            std::unique_lock lock(mu);
            cv.wait_until(lock, until, [&] { return stopping && Clock::now() >= deadline; });
        });
}

}  // namespace

// ---- batching exporters (spans, logs) ----

class BatchExporterBase {
public:
    virtual ~BatchExporterBase() = default;
    // Stops taking items and starts the last sends, due by `timeout` from now.
    virtual void begin_shutdown(std::chrono::milliseconds timeout) = 0;
    // Waits for the last sends (cut off at the deadline) and the thread.
    virtual void finish_shutdown() = 0;
    void shutdown(std::chrono::milliseconds timeout) {
        begin_shutdown(timeout);
        finish_shutdown();
    }
    // Counts accepted requests, not items; the drop counters count items, so the two do not add up
    // to a total.
    std::atomic<std::uint64_t> exported{0};
};

namespace {

template <class Item>
class BatchExporter final : public BatchExporterBase {
public:
    using Encode = std::function<std::unique_ptr<google::protobuf::Message>(const std::vector<Item>&)>;

    BatchExporter(SignalSettings signal, BatchSettings batch, RetrySettings retry, std::unique_ptr<Transport> transport,
                  Encode encode)
        : signal_(std::move(signal)), batch_(batch), retry_(retry), transport_(std::move(transport)),
          encode_(std::move(encode)) {
        // Started in the constructor's body, when the members that run() uses are all initialised.
        thread_ = std::thread([this] { run(); });
    }
    // Without an earlier shutdown the deadline is now, so items still queued are counted as failed
    // exports instead of being sent. After an earlier one this finds the thread joined and does
    // nothing.
    ~BatchExporter() override { shutdown(std::chrono::milliseconds(0)); }
    using BatchExporterBase::shutdown;

    // Never blocks beyond the queue's lock: a full queue drops the item.
    void offer(Item&& item) {
        bool wake = false;
        {
            std::lock_guard lock(mu_);
            // Items offered after shutdown began are refused here too and counted under
            // queue_full.
            if (stopping_ || queue_.size() >= batch_.max_queue) {
                count_dropped(signal_.signal, DropReason::queue_full, 1);
                return;
            }
            queue_.push_back(std::move(item));
            // True only for the item that completes a batch: with max_batch 3 the third item wakes
            // the thread and the fourth does not. Nothing is missed if the thread is busy sending,
            // since run_loop tests for at least max_batch before it sleeps.
            wake = queue_.size() == batch_.max_batch;
        }
        if (wake) cv_.notify_one();
    }

    void begin_shutdown(std::chrono::milliseconds timeout) override {
        {
            std::lock_guard lock(mu_);
            // The first call fixes the deadline; later calls, including the destructor's with a
            // zero timeout, neither shorten nor extend it.
            if (!stopping_) {
                stopping_ = true;
                deadline_ = Clock::now() + timeout;
            }
        }
        cv_.notify_all();
    }

    // Must follow begin_shutdown, or the join would wait for a thread that was never told to stop.
    // join_mu_ lets several callers in one after another, and those after the first find nothing
    // left to join.
    void finish_shutdown() override {
        std::lock_guard join_lock(join_mu_);
        if (!thread_.joinable()) return;
        {
            // An export still in flight at the deadline is cut off.
            std::unique_lock lock(mu_);
            // std::thread has no timed join, so finished_ stands in for one. After the cancel a
            // failed send is not tried again, because send_with_retry sees that the deadline has
            // passed.
            if (!cv_.wait_until(lock, deadline_, [&] { return finished_; })) transport_->cancel();
        }
        thread_.join();
    }

private:
    void run() {
        run_loop();
        {
            std::lock_guard lock(mu_);
            finished_ = true;
        }
        cv_.notify_all();
    }

    void run_loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            // Wakes for a full batch, for shutdown or after batch_.delay, whichever comes first,
            // so a partial batch is held back only for a limited time. With a full batch already
            // queued it does not sleep at all.
            cv_.wait_for(lock, batch_.delay, [&] { return stopping_ || queue_.size() >= batch_.max_batch; });
            if (queue_.empty()) {
                if (stopping_) return;
                continue;
            }
            // Checked before each batch, so a long queue stops draining at the deadline and the
            // rest is counted as lost in one step.
            if (stopping_ && Clock::now() >= deadline_) {
                count_dropped(signal_.signal, DropReason::export_failed, queue_.size());
                queue_.clear();
                return;
            }
            const std::size_t n = std::min(queue_.size(), batch_.max_batch);
            std::vector<Item> items;
            items.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                items.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            // Sending happens without the lock: offer() must be able to go on filling the queue,
            // and the retry callbacks lock mu_ themselves.
            lock.unlock();
            export_batch(items);
            lock.lock();
        }
    }

    void export_batch(const std::vector<Item>& items) {
        auto request = encode_(items);
        const bool ok = send_until_shutdown(*transport_, *request, signal_, retry_, mu_, cv_, stopping_, deadline_);
        if (ok) exported.fetch_add(1, std::memory_order_relaxed);
        else count_dropped(signal_.signal, DropReason::export_failed, items.size());
    }

    SignalSettings signal_;
    BatchSettings batch_;
    RetrySettings retry_;
    std::unique_ptr<Transport> transport_;
    Encode encode_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    // stopping_, finished_, deadline_ and queue_ are guarded by mu_; cv_ signals changes to them
    // to both the exporter thread and finish_shutdown.
    bool stopping_ = false;
    bool finished_ = false;
    Clock::time_point deadline_{};
    std::mutex join_mu_;
    std::thread thread_;
};

class SpanExportSink final : public SpanSink {
public:
    explicit SpanExportSink(std::shared_ptr<BatchExporter<SpanRecord>> exporter) : exporter_(std::move(exporter)) {}
    void on_span_end(const SpanRecord& span) override {
        // The span is only lent for this call, so the queue gets a copy of its own.
        SpanRecord copy = span;
        exporter_->offer(std::move(copy));
    }

private:
    std::shared_ptr<BatchExporter<SpanRecord>> exporter_;
};

class LogExportSink final : public core::LogEventSink {
public:
    explicit LogExportSink(std::shared_ptr<BatchExporter<LogItem>> exporter) : exporter_(std::move(exporter)) {}
    void on_log_event(core::LogLevel level, std::string_view target, std::string_view message,
                      std::initializer_list<core::LogField> fields) override {
        // A prefix test: rfind from position 0 can match only at the start, so targets nested
        // below kOtlpTarget are skipped as well.
        if (target.rfind(kOtlpTarget, 0) == 0) return;
        LogItem item;
        item.level = level;
        // Target and message are views that may end with this call, so the item owns copies. The
        // time is taken here, not at sending, so waiting in the queue does not shift it.
        item.target = std::string(target);
        item.message = std::string(message);
        item.fields.reserve(fields.size());
        for (const auto& f : fields) item.fields.emplace_back(f.key, f.value);
        item.time = std::chrono::system_clock::now();
        exporter_->offer(std::move(item));
    }

private:
    std::shared_ptr<BatchExporter<LogItem>> exporter_;
};

}  // namespace

// ---- the periodic metric exporter ----

struct MetricExporter::Impl {
    SignalSettings signal;
    RetrySettings retry;
    std::chrono::milliseconds interval{60000};
    std::chrono::milliseconds shutdown_timeout{5000};
    ResourceAttributes resource;
    std::vector<std::shared_ptr<const MetricsCollector>> sources;
    std::unique_ptr<Transport> transport;
    // Set once and passed with every request as the start of the measured period, next to the
    // current time.
    std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    bool finished = false;
    Clock::time_point deadline{};
    std::atomic<std::uint64_t> exported{0};
    std::mutex join_mu;
    std::thread thread;

    // Runs on the exporter thread with `mu` released. When the sources yield nothing, no request
    // is sent and neither counter changes; a failed request counts each of its samples as dropped.
    void export_once() {
        std::vector<MetricSample> samples;
        for (const auto& s : sources) s->collect(samples);
        if (samples.empty()) return;
        auto request = encode_metrics(resource, samples, start, std::chrono::system_clock::now());
        const bool ok = send_until_shutdown(*transport, *request, signal, retry, mu, cv, stopping, deadline);
        if (ok) exported.fetch_add(1, std::memory_order_relaxed);
        else count_dropped(Signal::metrics, DropReason::export_failed, samples.size());
    }

    void run() {
        std::unique_lock lock(mu);
        // The first export comes one full interval after the start, and later intervals run from
        // the end of the previous export, so a slow send moves the schedule instead of causing a
        // burst.
        auto next = Clock::now() + interval;
        for (;;) {
            cv.wait_until(lock, next, [&] { return stopping; });
            // Read before the lock is released. If shutdown begins during a regular export, `last`
            // is still false; the next wait then returns at once and one more export sends the
            // final values.
            const bool last = stopping;
            lock.unlock();
            export_once();
            lock.lock();
            if (last) break;
            next = Clock::now() + interval;
        }
        finished = true;
        cv.notify_all();
    }
};

MetricExporter::MetricExporter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    // The thread holds a raw pointer to the Impl. It stays valid because the destructor joins the
    // thread before impl_ is released.
    impl_->thread = std::thread([i = impl_.get()] { i->run(); });
}

std::unique_ptr<MetricExporter> MetricExporter::start(const OtlpSettings& settings, const SignalSettings& signal,
                                                      const ResourceInfo& resource,
                                                      std::vector<std::shared_ptr<const MetricsCollector>> sources,
                                                      std::string& error) {
    // The transport comes first, so a failure returns before any thread has been started.
    auto transport = make_transport(signal);
    if (!transport.transport) {
        error = transport.error;
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->signal = signal;
    impl->retry = settings.retry;
    impl->interval = settings.metric_interval;
    impl->shutdown_timeout = settings.shutdown_timeout;
    impl->resource = resource_attributes(resource);
    impl->sources = std::move(sources);
    impl->transport = std::move(transport.transport);
    return std::unique_ptr<MetricExporter>(new MetricExporter(std::move(impl)));
}

MetricExporter::~MetricExporter() { shutdown(); }

void MetricExporter::shutdown() {
    begin_shutdown();
    finish_shutdown();
}

void MetricExporter::begin_shutdown() {
    {
        std::lock_guard lock(impl_->mu);
        // Only the first call sets the deadline, so a repeated shutdown cannot prolong the wait.
        if (!impl_->stopping) {
            impl_->stopping = true;
            impl_->deadline = Clock::now() + impl_->shutdown_timeout;
        }
    }
    impl_->cv.notify_all();
}

// Needs begin_shutdown first, since it waits for `finished` and then joins. A last export still
// running at the deadline is cancelled so that the join can end.
void MetricExporter::finish_shutdown() {
    std::lock_guard join_lock(impl_->join_mu);
    if (!impl_->thread.joinable()) return;
    {
        std::unique_lock lock(impl_->mu);
        if (!impl_->cv.wait_until(lock, impl_->deadline, [&] { return impl_->finished; })) impl_->transport->cancel();
    }
    impl_->thread.join();
}

std::uint64_t MetricExporter::exported_batches() const { return impl_->exported.load(std::memory_order_relaxed); }

// ---- the process's exporters ----

OtlpExport::~OtlpExport() { shutdown(); }

void OtlpExport::shutdown() {
    // The second call, usually the destructor's, must stop here: otherwise it would remove sinks
    // that a newer OtlpExport may have installed meanwhile.
    if (shut_down_) return;
    shut_down_ = true;
    if (traces_) {
        set_span_sink(nullptr);
        set_trace_export_enabled(false);
    }
    if (logs_) core::set_log_event_sink(nullptr);
    // The queues were filled until now; they drain side by side, all by one deadline.
    if (traces_) traces_->begin_shutdown(shutdown_timeout_);
    if (logs_) logs_->begin_shutdown(shutdown_timeout_);
    if (metrics_) metrics_->begin_shutdown();
    // Waiting starts only after all exporters were told to stop. With a 5 s timeout the deadlines
    // all fall about 5 s from now; stopping them one after another could take up to 15 s.
    if (traces_) traces_->finish_shutdown();
    if (logs_) logs_->finish_shutdown();
    if (metrics_) metrics_->finish_shutdown();
}

// Gives 0 for a signal that has no exporter. Shutdown keeps the exporters, so the counts can still
// be read afterwards.
std::uint64_t OtlpExport::exported_batches(Signal signal) const {
    switch (signal) {
        case Signal::traces: return traces_ ? traces_->exported.load(std::memory_order_relaxed) : 0;
        case Signal::logs: return logs_ ? logs_->exported.load(std::memory_order_relaxed) : 0;
        case Signal::metrics: return metrics_ ? metrics_->exported_batches() : 0;
    }
    return 0;
}

std::unique_ptr<OtlpExport> start_otlp_export(const OtlpSettings& settings, const ResourceInfo& resource,
                                              std::vector<std::shared_ptr<const MetricsCollector>> metric_sources,
                                              std::vector<std::string>* errors) {
    if (!settings.any()) return nullptr;
    std::unique_ptr<OtlpExport> out(new OtlpExport());
    out->shutdown_timeout_ = settings.shutdown_timeout;
    // The encode callbacks capture their own copies of this list, because they run on the exporter
    // threads after this function has returned.
    const auto attrs = resource_attributes(resource);
    auto note = [&](Signal s, const std::string& e) {
        if (errors) errors->push_back(std::string(signal_name(s)) + ": " + e);
    };
    if (settings.traces) {
        auto t = make_transport(*settings.traces);
        if (t.transport) {
            auto exporter = std::make_shared<BatchExporter<SpanRecord>>(
                *settings.traces, settings.span_batch, settings.retry, std::move(t.transport),
                [attrs](const std::vector<SpanRecord>& spans) { return encode_spans(attrs, spans); });
            // The sink is in place before trace export is switched on. It shares ownership of the
            // exporter with `out`.
            set_span_sink(std::make_shared<SpanExportSink>(exporter));
            set_trace_export_enabled(true);
            out->traces_ = exporter;
        } else {
            note(Signal::traces, t.error);
        }
    }
    if (settings.logs) {
        auto t = make_transport(*settings.logs);
        if (t.transport) {
            auto exporter = std::make_shared<BatchExporter<LogItem>>(
                *settings.logs, settings.log_batch, settings.retry, std::move(t.transport),
                [attrs](const std::vector<LogItem>& items) { return encode_logs(attrs, items); });
            core::set_log_event_sink(std::make_shared<LogExportSink>(exporter));
            out->logs_ = exporter;
        } else {
            note(Signal::logs, t.error);
        }
    }
    // Tested before the GenAI histograms are added below; otherwise the list would never be empty
    // and an exporter would start without any source from the caller.
    if (settings.metrics && !metric_sources.empty()) {
        auto genai = std::make_shared<GenAiHistograms>();
        metric_sources.push_back(genai);
        std::string error;
        out->metrics_ = MetricExporter::start(settings, *settings.metrics, resource, std::move(metric_sources), error);
        // Handed out only when the exporter runs, so genai() stays null when nothing would collect
        // the histograms.
        if (out->metrics_) out->genai_ = std::move(genai);
        else note(Signal::metrics, error);
    }
    if (!out->traces_ && !out->logs_ && !out->metrics_) return nullptr;
    return out;
}

// The callback shares ownership of the registry, which keeps it alive as long as the collector.
// Samples are moved to the end of `out`, after those of earlier sources.
std::shared_ptr<const MetricsCollector> registry_collector(std::shared_ptr<const MetricsRegistry> registry) {
    return make_collector([registry = std::move(registry)](std::vector<MetricSample>& out) {
        auto samples = registry->snapshot();
        out.insert(out.end(), std::make_move_iterator(samples.begin()), std::make_move_iterator(samples.end()));
    });
}

std::unique_ptr<OtlpExport> start_otlp_export_from_env(const ResourceInfo& resource,
                                                       std::vector<std::shared_ptr<const MetricsCollector>> sources) {
    const core::EnvLookup env = core::process_env;
    const ResourceInfo info = resource_from_env(resource, env);
    std::vector<std::string> errors;
    auto out = start_otlp_export(otlp_settings_from_env(env), info, std::move(sources), &errors);
    // The log sink may already be installed at this point, but it skips kOtlpTarget, so these
    // warnings are not exported.
    for (const auto& e : errors) core::log_warn(kOtlpTarget, "OTLP exporter cannot be built", {{"error", e}});
    if (out) {
        // Joins the names of the running signals with commas, for example "traces,metrics" when
        // logs are off.
        std::string signals;
        for (auto [on, name] : {std::pair{out->exports_traces(), "traces"}, std::pair{out->exports_logs(), "logs"},
                                std::pair{out->exports_metrics(), "metrics"}}) {
            if (!on) continue;
            if (!signals.empty()) signals += ',';
            signals += name;
        }
        core::log_info(kOtlpTarget, "OTLP export enabled", {{"signals", signals}});
    }
    return out;
}

}  // namespace zarvex::telemetry::otlp
