/*
 * Periodically posts a JSON report on the adaptive balancers of the current routes to an address
 * derived from the snapshot URL. start_adaptive_telemetry checks that URL, builds a client and
 * spawns run_adaptive_telemetry, which loops until its stop signal is requested. On a tick the
 * loop collects the routes with build_adaptive_report, serializes them and races the send against
 * a deadline. A failed send is logged and not repeated; the next tick builds a fresh report. The
 * handles, client and token live in the coroutine's frame, because nobody waits for it.
 */
#include "gateway/signals/adaptive_report.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include "core/json/writer.hpp"
#include "core/logging.hpp"
#include "gateway/runtime/node_identity.hpp"

namespace zarvex::gateway::signals {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kReportTarget = "zarvex_gateway::adaptive_telemetry";
constexpr std::string_view kSnapshotSuffix = "/internal/snapshot";
constexpr std::string_view kReportSuffix = "/internal/adaptive-telemetry";
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Writes one route as a JSON object. The writer emits in call order, so each key must be followed
// at once by its value, and each begin needs its matching end.
void write_route(core::json::TextWriter& w, const AdaptiveRouteReport& r) {
    const auto& rep = r.report;
    w.begin_object();
    w.key("model").string(r.model);
    w.key("engaged").boolean(rep.engaged);
    w.key("observed").u64(rep.observed);
    w.key("decisions").begin_object();
    w.key("blend").u64(rep.decisions.blend);
    w.key("exploration").u64(rep.decisions.exploration);
    w.key("fallback").u64(rep.decisions.fallback);
    w.key("engaged").boolean(rep.decisions.engaged);
    w.end_object();
    w.key("policy").begin_object();
    w.key("enabled").boolean(rep.policy.enabled);
    w.key("latency_weight").f32(rep.policy.latency_weight);
    w.key("cost_weight").f32(rep.policy.cost_weight);
    w.key("load_weight").f32(rep.policy.load_weight);
    w.key("exploration_ratio").f32(rep.policy.exploration_ratio);
    w.key("min_samples").u64(rep.policy.min_samples);
    w.end_object();
    w.key("targets").begin_array();
    for (const auto& t : rep.targets) {
        w.begin_object();
        w.key("target").u64(t.target);
        w.key("score").f32(t.score);
        w.key("latency_score").f32(t.latency_score);
        w.key("cost_score").f32(t.cost_score);
        w.key("load_score").f32(t.load_score);
        w.key("latency_ms").f64(t.latency_ms);
        w.key("cost_per_mtok").f64(t.cost_per_mtok);
        w.key("in_flight").u64(t.in_flight);
        w.key("samples").u64(t.samples);
        // The key is already out, so both branches must write a value: a target without a sample
        // age gets null, which keeps it distinct from an age of 0 ms.
        w.key("last_sample_age_ms");
        if (t.last_sample_age_ms) w.u64(*t.last_sample_age_ms);
        else w.null();
        w.end_object();
    }
    w.end_array();
    w.key("target_labels").begin_array();
    for (const auto& l : r.target_labels) {
        w.begin_object();
        w.key("provider").string(l.provider);
        w.key("upstream_model").string(l.upstream_model);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

// The failure text of one send, none for a 2xx reply.
asio::awaitable<std::optional<std::string>> send_report(const net::HttpClient* client, net::HttpRequest request) {
    auto reply = co_await client->request(std::move(request));
    if (!reply) co_return reply.error().message;
    const unsigned status = reply->status();
    // The status alone decides, and the reply's body is not read. A 204 counts as success, a 304
    // as a failure.
    if (status >= 200 && status <= 299) co_return std::nullopt;
    co_return telemetry_status_error(status);
}

}  // namespace

// Maps the snapshot address to the report address on the same base. For example
// "host/internal/snapshot/?v=2" loses its query, then its trailing slash, then the suffix, and
// becomes "host/internal/adaptive-telemetry". Any other ending gives none, which turns reporting
// off.
std::optional<std::string> adaptive_report_url(std::string_view snapshot_url) {
    // Without '?' or '#' the search gives npos, and substr then keeps the whole string.
    std::string_view url = snapshot_url.substr(0, snapshot_url.find_first_of("?#"));
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    // The length test must come first: for a shorter URL the subtraction would wrap around and
    // substr would throw.
    if (url.size() < kSnapshotSuffix.size() || url.substr(url.size() - kSnapshotSuffix.size()) != kSnapshotSuffix)
        return std::nullopt;
    url.remove_suffix(kSnapshotSuffix.size());
    return std::string(url) + std::string(kReportSuffix);
}

// Collects one entry per route whose balancer yields an adaptive report; routes without a balancer
// or without a report are left out. The result is empty when no runtime is loaded.
std::vector<AdaptiveRouteReport> build_adaptive_report(const AdaptiveReportHandles& handles) {
    std::vector<AdaptiveRouteReport> out;
    {
        // Held until the loop ends, because name and route are references into the loaded object.
        // What goes into the result is copied or moved out, so the result does not depend on it.
        const auto runtime = handles.runtime ? handles.runtime->load() : nullptr;
        if (!runtime) return out;
        for (const auto& [name, route] : runtime->routes) {
            if (!route.balancer) continue;
            // The balancer gets one load per target in either case; without an in-flight tracker
            // three targets give {0, 0, 0}.
            std::vector<std::uint64_t> loads = handles.in_flight
                                                   ? handles.in_flight->inflight_loads(name, route.targets.size())
                                                   : std::vector<std::uint64_t>(route.targets.size(), 0);
            auto report = route.balancer->adaptive_report(loads);
            if (!report) continue;
            AdaptiveRouteReport r;
            r.model = name;
            r.report = std::move(*report);
            // Labels keep the order of the route's targets, one for each. A target without a model
            // of its own is labelled with the route's model.
            for (const auto& t : route.targets) r.target_labels.push_back({t.provider, t.model ? *t.model : route.model});
            out.push_back(std::move(r));
        }
    }
    // Makes the order of the report independent of the order in which the route container is
    // walked.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.model < b.model; });
    return out;
}

std::string serialize_adaptive_report(const std::vector<AdaptiveRouteReport>& routes) {
    core::json::TextWriter w;
    w.begin_object();
    w.key("routes").begin_array();
    for (const auto& r : routes) write_route(w, r);
    w.end_array();
    w.end_object();
    return std::move(w).text();
}

std::string telemetry_status_error(unsigned status) {
    namespace http = boost::beast::http;
    // int_to_status gives unknown for codes Beast does not list, and these get a fixed text. So
    // 503 ends in "503 Service Unavailable" and 799 in "799 <unknown status code>".
    const std::string reason = http::int_to_status(status) == http::status::unknown
                                   ? std::string("<unknown status code>")
                                   : std::string(http::obsolete_reason(static_cast<http::status>(status)));
    return "telemetry endpoint returned " + std::to_string(status) + " " + reason;
}

// The parameters are taken by value so that the coroutine frame owns them; it is spawned detached
// and outlives the function that starts it.
asio::awaitable<void> run_adaptive_telemetry(AdaptiveReportHandles handles, std::string url,
                                             std::optional<std::string> token, net::HttpClient client,
                                             std::chrono::milliseconds period,
                                             std::shared_ptr<net::StopSignal> stop) {
    // A period of zero or less would never move the next tick forward, and the loop would run
    // without pausing; 1 ms is the floor.
    const auto step = std::max(period, std::chrono::milliseconds(1));
    auto next = std::chrono::steady_clock::now();  // the first tick fires at once
    bool previous_had_routes = false;
    while (!stop->requested()) {
        co_await stop->wait_until(next);
        // Asked again because the stop may have come during the wait; without this check one more
        // report would go out.
        if (stop->requested()) co_return;
        // Advancing from the planned time, not from now, avoids drift. With a 2 s step and a first
        // send that takes 5 s, the ticks of 2 s and 4 s run at once and the next waits for 6 s.
        next += step;  // ticks missed meanwhile follow back to back

        const std::vector<AdaptiveRouteReport> routes = build_adaptive_report(handles);
        // One empty report follows the last one with routes, so the receiver learns that they are
        // gone. Ticks with routes, none, none give a full report, then an empty "routes" array,
        // then nothing. The flag follows what was built, not whether the send succeeded.
        if (routes.empty() && !previous_had_routes) continue;
        previous_had_routes = !routes.empty();

        net::HttpRequest request;
        request.method = "POST";
        request.url = url;
        request.headers.emplace_back("content-type", "application/json");
        if (token) request.headers.emplace_back("authorization", "Bearer " + *token);
        // Resolved anew for each report. The build header goes along only with a node id; without
        // one, neither is sent.
        if (auto id = runtime::resolve_node_id()) {
            request.headers.emplace_back(std::string(runtime::kNodeIdHeader), *id);
            request.headers.emplace_back(std::string(runtime::kNodeBuildHeader), std::string(runtime::kGatewayBuild));
        }
        request.body = std::make_shared<const std::string>(serialize_adaptive_report(routes));
        request.response_head_timeout = kAdaptiveReportTimeout;

        asio::steady_timer deadline(co_await asio::this_coro::executor);
        // Bounds the send as a whole, beside the client's own limit on waiting for the response
        // head set above. The timeout text below states the seconds literally and must follow this
        // constant.
        deadline.expires_after(kAdaptiveReportTimeout);
        std::optional<std::string> failure;
        try {
            // Index 0 means the send ended first, and its value is then none for a 2xx reply or
            // the failure text; index 1 means the deadline passed and the send was cancelled.
            auto raced = co_await (send_report(&client, std::move(request)) || deadline.async_wait(kAsTuple));
            if (raced.index() == 0) failure = std::move(std::get<0>(raced));
            else failure = "telemetry request timed out after 10s";
        } catch (const std::exception& e) {
            // An exception caught here becomes a failure text like the others, so the loop lives
            // on to the next tick.
            failure = e.what();
        }
        if (failure) core::log_warn(kReportTarget, "adaptive-routing telemetry report failed", {{"error", *failure}});
    }
}

// Returns without starting anything when the URL does not fit or no client can be built; the
// caller gets no result to check.
void start_adaptive_telemetry(AdaptiveReportHandles handles, std::string_view snapshot_url,
                              std::optional<std::string> token, asio::any_io_executor executor,
                              net::StopSignal* process_stop, std::chrono::milliseconds period) {
    auto url = adaptive_report_url(snapshot_url);
    if (!url) {
        core::log_warn(kReportTarget,
                       "snapshot url is not a control-plane /internal/snapshot endpoint; adaptive-routing telemetry "
                       "reporting is disabled",
                       {{"snapshot_url", std::string(snapshot_url)}});
        return;
    }
    net::HttpClientOptions options;
    options.connect_timeout = kAdaptiveReportTimeout;
    options.response_head_timeout = kAdaptiveReportTimeout;
    options.max_idle_per_host = 0;  // no idle timer holds the background context at a stop
    auto client = net::HttpClient::create(options);
    // A client with default options will do as well, since the loop sets the head timeout on each
    // request and races its own deadline.
    if (!client) client = net::HttpClient::create({});
    if (!client) return;
    // Must stay ahead of the spawn, which moves the URL out.
    core::log_info(kReportTarget, "adaptive-routing telemetry reporting enabled",
                   {{"url", *url}, {"period_secs", static_cast<std::uint64_t>(kAdaptiveReportPeriod.count())}});
    // The coroutine shares ownership of this child signal, so it does not handle the raw
    // process_stop pointer itself.
    auto stop = net::StopSignal::child_of(process_stop);
    asio::co_spawn(executor,
                   run_adaptive_telemetry(std::move(handles), std::move(*url), std::move(token), std::move(*client),
                                          period, std::move(stop)),
                   asio::detached);
}

}  // namespace zarvex::gateway::signals
