/*
 * Serves the configuration as a versioned JSON document and measures each build. The route handler
 * parses the query, opens a span and awaits the build, which reads the store's version, may stop
 * at a 304, and otherwise loads, prunes, validates and encodes. Every exit of the build goes
 * through `made` or `failed`, so a reply comes with the outcome, version and size that the handler
 * then writes to the span and the metrics.
 */
#include "control/snapshot.hpp"

#include <array>

#include "control/internal_token.hpp"
#include "control/tracing.hpp"
#include "core/config/pruning.hpp"
#include "core/config/validation.hpp"
#include "core/json/writer.hpp"
#include "core/logging.hpp"
#include "net/http/query.hpp"

namespace zarvex::control {

namespace http = net::http;
namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "zarvex_control";

const std::array<http::QueryField, 1> kSnapshotQuery{{{"version", http::QueryKind::Integer, false}}};

SnapshotBuild made(http::Response response, std::string_view outcome, std::uint64_t version, std::uint64_t size) {
    SnapshotBuild out{std::move(response), outcome, version, size};
    return out;
}

// The size counts snapshot bodies only, so an error records 0 although its reply carries a
// message. `version` is 0 when the store could not supply one.
SnapshotBuild failed(std::string_view message, std::uint64_t version, const std::vector<std::string>* problems = nullptr) {
    return made(error_response(http::Status::internal_server_error, message, problems), "error", version, 0);
}

void log_omitted(const std::vector<std::string>& omitted) {
    core::log_warn(kTarget, "omitted unservable entries from the config snapshot", {{"omitted", core::json::quoted_list(omitted)}});
}

void log_invalid(const std::vector<std::string>& problems) {
    core::log_error(kTarget, "refusing to serve invalid config snapshot", {{"problems", core::json::quoted_list(problems)}});
}

// The body of a 200 reply: members sorted, so `config`, `problems` (only when something was
// omitted), `version`.
std::string snapshot_body(core::json::Value config, const std::vector<std::string>& omitted, std::uint64_t version) {
    core::json::Value doc = core::json::Value::object();
    doc["config"] = std::move(config);
    if (!omitted.empty()) doc["problems"] = omitted;
    doc["version"] = static_cast<std::int64_t>(version);
    std::string body;
    body.reserve(128);
    core::json::append_value(body, doc);
    return body;
}

}  // namespace

asio::awaitable<SnapshotBuild> build_config_snapshot(const ControlState& state, std::optional<std::int64_t> requested,
                                                     const telemetry::RequestContext& ctx) {
    // The version must be read before the load. Say it reads 7, then a save raises it to 8 before
    // the load: the new configuration goes out labelled 7, and a caller that asks again with 7
    // gets a full reply. In the other order old content could go out labelled 8, and the caller
    // would get 304 from then on.
    auto version = co_await state.store->version();
    if (!version) co_return failed(version.error().display(), 0);
    // With v = 7, a request for 7 or 9 gets a 304, while 6, -1 or no version at all leads to a
    // full build.
    const std::uint64_t v = *version;

    // A signed comparison: a negative version never matches.
    if (requested && *requested >= 0 && static_cast<std::uint64_t>(*requested) >= v)
        co_return made(http::Response::empty(http::Status::not_modified), "not_modified", v, 0);

    auto loaded = co_await state.store->load();
    if (!loaded) co_return failed(loaded.error().display(), v);
    // This is the request's own copy, so pruning it leaves the stored configuration as it was.
    core::config::GatewayConfig config = std::move(*loaded);

    std::vector<std::string> omitted;
    {
        telemetry::Span sanitize = telemetry::start_snapshot_sanitize_span(ctx);
        omitted = core::config::prune_unservable_providers(config);
        sanitize.end();
    }
    if (!omitted.empty()) log_omitted(omitted);

    // A value here means failure. Validation follows pruning so that an entry already taken out
    // cannot block the whole snapshot; what is still wrong afterwards does.
    if (auto problems = core::config::validate_config(config)) {
        log_invalid(*problems);
        co_return failed("config failed validation", v, &*problems);
    }

    // Covers both the conversion to a JSON tree and the writing of the text, so the failure path
    // has to end it as well.
    telemetry::Span encode = telemetry::start_snapshot_encode_span(ctx);
    auto tree = core::config::gateway_config_to_value(config);
    if (!tree) {
        encode.end();
        co_return failed(tree.error().display(), v);
    }
    std::string body = snapshot_body(std::move(*tree), omitted, v);
    encode.end();

    // Taken before the body is moved into the response.
    const std::uint64_t size = body.size();
    co_return made(http::Response::json(http::Status::ok, std::move(body)), "ok", v, size);
}

asio::awaitable<http::Response> get_internal_snapshot(const ControlState& state, http::Request& req) {
    auto query = http::extract_query(req.query(), kSnapshotQuery);
    // An unreadable query returns before the span and the timer start, so it is not recorded as a
    // build.
    if (!query) co_return http::query_rejection(query.error());
    const std::optional<std::int64_t> requested = query->integer("version");

    const telemetry::RequestContext* outer = req.extension<telemetry::RequestContext>();
    // The internal router adds no tracing layer, so the extension may be absent; a default context
    // then stands in.
    telemetry::RequestContext ctx = outer ? *outer : telemetry::RequestContext();
    telemetry::Span span = telemetry::start_snapshot_build_span(ctx);
    telemetry::SpanScope scope(ctx, span);
    const auto start = std::chrono::steady_clock::now();

    SnapshotBuild built = co_await build_config_snapshot(state, requested, ctx);

    // The results are known only after the build, and are recorded before the span ends.
    span.record("config_version", built.config_version);
    span.record("payload_bytes", built.payload_bytes);
    span.record("outcome", built.outcome);
    const std::uint64_t ms = elapsed_ms(start, std::chrono::steady_clock::now());
    telemetry::record_snapshot_build(state.metrics.get(), built.outcome, ms, built.payload_bytes);
    span.end();
    co_return std::move(built.response);
}

}  // namespace zarvex::control
