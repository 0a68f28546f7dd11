/*
 * Polls provider status pages in turn and turns each readable answer into a health event.
 * `start_status_pages` spawns one detached coroutine, which sweeps, waits for its next tick and
 * sweeps again until its stop is requested. A sweep copies the page addresses out of the current
 * runtime, then fetches, parses and normalizes one document after the other. A poll that fails at
 * any of these steps is logged and publishes nothing, so an unreadable page is not reported as a
 * degraded provider.
 */
#include "gateway/signals/status_pages.hpp"

#include <algorithm>
#include <locale.h>
#include <wctype.h>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/logging.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"
#include "gateway/signals/health_events.hpp"
#include "gateway/signals/signal_task.hpp"

namespace zarvex::gateway::signals {

namespace asio = boost::asio;
namespace cfg = core::config;

namespace {

// Covers one poll, not the sweep: polls run one after the other, so five pages that all hang take
// about 50 seconds.
constexpr std::chrono::milliseconds kPollLimit{10000};
// A status document beyond this is not read (the poll is skipped as a failed body read).
constexpr std::size_t kMaxDocumentBytes = 4 * 1024 * 1024;
// One day. The bound also keeps a huge configured interval from overflowing when it is converted
// to milliseconds and added to the clock.
constexpr std::uint64_t kMaxPeriodSecs = 86400;

// Lower-casing of every character by the C.UTF-8 locale's case table, which covers all
// of Unicode; ASCII only when that locale is missing.
char32_t lower_char(char32_t c) {
    // Created on the first call and kept for the life of the process. `newlocale` returns null
    // when the locale is not installed, which selects the ASCII branch: there 'A' (65) becomes 'a'
    // (97).
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 && sizeof(wchar_t) >= 4) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    return c >= U'A' && c <= U'Z' ? c + 32 : c;
}

// Outside the coroutine below: GCC 12 refuses braced field lists inside coroutines.
void log_request_failed(const std::string& provider, const std::string& err) {
    core::log_warn(kStatusPageTarget, "status-page request failed; skipping", {{"provider", provider}, {"err", err}});
}
void log_non_2xx(const std::string& provider, unsigned status) {
    core::log_warn(kStatusPageTarget, "status-page returned non-2xx; skipping", {{"provider", provider}, {"status", status}});
}
void log_body_failed(const std::string& provider, const std::string& err) {
    core::log_warn(kStatusPageTarget, "status-page body read failed; skipping", {{"provider", provider}, {"err", err}});
}
void log_parse_failed(const std::string& provider, const core::CoreError& err) {
    core::log_warn(kStatusPageTarget, "status-page json parse failed; skipping", {{"provider", provider}, {"err", err}});
}

// A page that is not operational passes its normalized indicator on as the error kind, so "Major"
// is reported as "major".
HealthEvent status_event(const std::string& provider, std::uint32_t latency_ms, std::string normalized) {
    HealthEvent e = provider_health_event(provider, HealthEventSource::status_page, latency_ms);
    if (is_operational(normalized)) {
        e.outcome = HealthOutcome::ok;
    } else {
        e.outcome = HealthOutcome::error;
        e.error_kind = std::move(normalized);
    }
    return e;
}

// One poll; publishes its event, or logs why it was skipped.
asio::awaitable<void> poll_status_page(const StatusPageHandles& handles, const net::HttpClient& client,
                                       const std::string& provider, const std::string& url,
                                       std::chrono::milliseconds limit) {
    // Both the time left for the body and the reported latency are measured from here.
    const auto start = std::chrono::steady_clock::now();
    net::HttpRequest request;
    request.method = "GET";
    request.url = url;
    auto response = co_await request_within(client, std::move(request), limit);
    if (!response) {
        log_request_failed(provider, response.error().message);
        co_return;
    }
    if (response->status() < 200 || response->status() > 299) {
        log_non_2xx(provider, response->status());
        co_return;
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // What the request and head left of the limit: of 10000 ms with 3200 ms spent, the body gets
    // 6800 ms. The floor of 1 ms keeps the value positive when the head arrived right at the
    // limit.
    const auto left = std::max(limit - spent, std::chrono::milliseconds(1));
    auto body = co_await read_text_within(*response, kMaxDocumentBytes, left);
    if (!body) {
        log_body_failed(provider, body.error().message);
        co_return;
    }
    auto doc = parse_status_json(*body);
    if (!doc) {
        log_parse_failed(provider, doc.error());
        co_return;
    }
    // Taken after the parse, so the latency includes reading the body, not just the wait for the
    // head.
    const std::uint32_t latency = elapsed_ms_u32(start);
    std::string normalized = normalize_status_indicator(doc->status.indicator);
    // Must come before the publishing line, which moves `normalized` away.
    if (!is_operational(normalized) && handles.metrics) handles.metrics->inc(metrics::Counter::status_page_degraded_total);
    publish_health_event(handles.health_events, status_event(provider, latency, std::move(normalized)));
}

}  // namespace

const cfg::RecordDesc<StatusIndicator>& StatusIndicator::describe() {
    // Not marked required: a `status` without an `indicator` still parses, and its empty string
    // then counts as operational.
    static const cfg::RecordDesc<StatusIndicator> d{"StatusIndicator", {cfg::field<&StatusIndicator::indicator>("indicator")}};
    return d;
}

const cfg::RecordDesc<StatusJson>& StatusJson::describe() {
    // Required, so that some other JSON object, such as `{}`, is a parse failure instead of
    // passing for an operational page.
    static const cfg::RecordDesc<StatusJson> d{"StatusJson",
                                               {cfg::field<&StatusJson::status, void, cfg::required>("status")}};
    return d;
}

core::Result<StatusJson> parse_status_json(std::string_view body) {
    core::json::PullReader reader(body);
    auto doc = cfg::read_json<StatusJson>(reader);
    if (!doc) return std::move(doc).error();
    if (auto end = reader.finish(); !end) return std::move(end).error();
    return std::move(*doc);
}

std::string normalize_status_indicator(std::string_view indicator) {
    const std::string_view trimmed = core::text::trim(indicator);
    std::string out;
    out.reserve(trimmed.size());
    std::size_t pos = 0;
    while (pos < trimmed.size()) {
        std::size_t len = 1;
        // `len` starts at 1 so that the loop has a step to advance by; a sequence that does not
        // decode becomes the replacement character and the rest is still read.
        const auto c = core::text::decode_utf8_at(trimmed, pos, len);
        core::text::append_utf8(out, c ? lower_char(*c) : core::text::kReplacementChar);
        pos += len;
    }
    return out;
}

asio::awaitable<void> run_status_page_sweep(const StatusPageHandles& handles, const net::HttpClient& client,
                                            std::chrono::milliseconds poll_limit) {
    // The names and addresses are copied so that the inner block can let go of the runtime before
    // the first poll. A slow sweep then does not keep a replaced runtime alive, though it still
    // finishes the list it took.
    std::vector<std::pair<std::string, std::string>> polls;
    {
        const auto runtime = handles.runtime->load();
        for (const auto& [name, provider] : runtime->providers)
            if (provider.status_page_url) polls.emplace_back(provider.name, *provider.status_page_url);
    }
    for (const auto& [provider, url] : polls) co_await poll_status_page(handles, client, provider, url, poll_limit);
}

asio::awaitable<void> run_status_page_poller(StatusPageHandles handles, std::chrono::milliseconds period,
                                             net::StopSignal* stop) {
    auto client = net::HttpClient::create({});
    if (!client) co_return;
    const auto pause = signal_task_stop(co_await asio::this_coro::executor, stop);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        co_await run_status_page_sweep(handles, *client, kPollLimit);
        // Counting from the previous tick, not from now, keeps the sweeps from drifting: at a 30 s
        // period, sweeps of 4 s start at 0, 30 and 60 s. After a sweep of 70 s the ticks at 30 and
        // 60 s are already past, so their sweeps follow without a pause.
        next += period;
        // The stop is looked at only here, between sweeps.
        if (co_await pause->wait_until(next) == net::StopSignal::WaitEnd::stopped) co_return;
    }
}

void start_status_pages(const cfg::GatewayConfig& config, const StatusPageHandles& handles,
                        const asio::any_io_executor& executor, net::StopSignal* stop) {
    const bool any = std::any_of(config.providers.begin(), config.providers.end(),
                                 [](const cfg::ProviderConfig& p) { return p.status_page_url.has_value(); });
    if (!any) return;
    // An interval of 0 becomes 1 s, since a zero period would sweep without any pause; 100000
    // becomes 86400.
    const auto period = std::chrono::seconds(std::clamp<std::uint64_t>(config.health.status_page_interval_secs, 1, kMaxPeriodSecs));
    // The coroutine owns a copy of the handles, but `stop` is a bare pointer and must still be
    // alive when the coroutine first runs.
    asio::co_spawn(asio::make_strand(executor), run_status_page_poller(handles, period, stop), asio::detached);
}

}  // namespace zarvex::gateway::signals
