#include "control/run_control.hpp"

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "control/dashboard.hpp"
#include "control/open_mode.hpp"
#include "control/router.hpp"
#include "control/store/config_store.hpp"
#include "core/config/loading.hpp"
#include "core/logging.hpp"
#include "net/http_client/url.hpp"
#include "net/redis/redis_connection.hpp"
#include "net/redis/redis_url.hpp"
#include "telemetry/control_metrics.hpp"
#include "telemetry/otlp/otlp_export.hpp"

namespace zarvex::control {

namespace asio = boost::asio;
namespace cfg = core::config;

namespace {

constexpr const char* kTarget = "zarvex_control";

// The file named by `config` when that path exists; none (no message) otherwise.
core::Result<std::optional<cfg::GatewayConfig>> bootstrap_config(const std::optional<std::string>& path) {
    if (!path) return std::optional<cfg::GatewayConfig>();
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) return std::optional<cfg::GatewayConfig>();
    auto loaded = cfg::load_config(*path);
    if (!loaded) return std::move(loaded).error();
    return std::optional<cfg::GatewayConfig>(std::move(*loaded));
}

constexpr std::string_view kConfigChannel = "zarvex.config";

// The parsed URL, or none (with a warning) when it does not parse.
std::optional<net::RedisConfig> parse_logged_redis_url(const std::string& url) {
    auto parsed = net::parse_redis_url(url);
    if (!parsed) {
        core::log_warn(kTarget, "invalid redis url; config pub/sub disabled", {{"error", parsed.error()}});
        return std::nullopt;
    }
    core::log_info(kTarget, "publishing config bumps to redis", {{"url", parsed->display()}});
    return std::move(*parsed);
}

// One change notice carrying `version`. A store starts at a version above every one that an
// earlier run served, so managed gateways refetch now rather than at their next poll. A
// failure costs only that wait and is logged.
asio::awaitable<void> publish_config_bump(net::RedisConfig config, std::uint64_t version) {
    auto executor = co_await asio::this_coro::executor;
    auto connection = co_await net::RedisConnection::open(executor, std::move(config));
    if (!connection) {
        core::log_warn(kTarget, "config bump not published", {{"error", connection.error().message}});
        co_return;
    }
    auto reply = co_await connection->command(net::RedisCommand("PUBLISH", kConfigChannel, std::to_string(version)));
    if (!reply) core::log_warn(kTarget, "config bump not published", {{"error", reply.error().message}});
}

std::string trim_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

asio::ip::tcp::endpoint to_endpoint(const net::SocketAddr& addr) {
    if (addr.v6) {
        asio::ip::address_v6::bytes_type b;
        std::copy(addr.ip.begin(), addr.ip.end(), b.begin());
        return {asio::ip::address_v6(b), addr.port};
    }
    asio::ip::address_v4::bytes_type b{addr.ip[0], addr.ip[1], addr.ip[2], addr.ip[3]};
    return {asio::ip::address_v4(b), addr.port};
}

std::optional<asio::ip::tcp::endpoint> ControlPlane::internal_endpoint() const {
    if (!internal_) return std::nullopt;
    return internal_->local_endpoint();
}

core::Result<std::unique_ptr<ControlPlane>> ControlPlane::start(const ControlArgs& args, net::Runtime& runtime) {
    // 1. Configuration file.
    auto loaded = bootstrap_config(args.config);
    if (!loaded) return std::move(loaded).error();

    // 2. Redis: the channel for change notices; nothing is opened before the listeners are up.
    std::optional<net::RedisConfig> redis;
    if (args.redis_url) redis = parse_logged_redis_url(*args.redis_url);

    // 3. ClickHouse: built only with a URL; nothing checks that it answers.
    std::shared_ptr<const AnalyticsClient> analytics;
    if (args.clickhouse_url) {
        core::log_info(kTarget, "usage/cost analytics enabled", {{"url", net::redact_url(*args.clickhouse_url)}});
        analytics = new_analytics_client(*args.clickhouse_url);
    }

    // 4, 5. Admin token and public address.
    auto admin_token = normalise_token(args.admin_token);
    auto public_addr = net::SocketAddr::parse(args.host + ":" + std::to_string(args.port));
    if (!public_addr) return core::CoreError::config("invalid socket address syntax");

    // 6. Open-mode guard over every listener.
    std::vector<net::SocketAddr> listeners{*public_addr};
    if (args.internal_addr) listeners.push_back(*args.internal_addr);
    auto decision = check_open_mode(admin_token != nullptr, listeners, args.allow_open_mode);
    if (!decision) return std::move(decision).error();

    // 7. Internal token.
    auto internal_token = normalise_token(args.internal_token);
    if (!internal_token && admin_token) {
        core::log_warn(kTarget,
                       "ZARVEX_INTERNAL_TOKEN is unset: /internal/snapshot, which carries decrypted provider "
                       "credentials, accepts the operator admin token; set a distinct internal token (and "
                       "ZARVEX_INTERNAL_ADDR) to separate the two trust boundaries");
    }

    // 8, 9. Currency and store.
    cfg::GatewayConfig initial = *loaded ? std::move(**loaded) : cfg::default_gateway_config();
    auto currency = std::make_shared<const cfg::CurrencyConfig>(*loaded ? initial.currency : cfg::CurrencyConfig{});
    auto store = std::make_shared<store::MemoryConfigStore>(std::move(initial), store::initial_store_version());

    // 13. The shared state.
    std::unique_ptr<ControlPlane> plane(new ControlPlane());
    ControlState& state = plane->state_;
    state.store = store;
    state.currency = currency;
    state.admin_token = admin_token;
    state.internal_token = internal_token;
    state.analytics = std::move(analytics);
    // 10. Instruments, only with telemetry on and an OTLP endpoint.
    state.metrics = telemetry::register_control_metrics(std::nullopt, telemetry::RuntimeGaugeSource{runtime.worker_count()});
    // 11, 12. The client and the address of the gateway that `/gw/*` goes to.
    auto gateway_http = net::HttpClient::create(net::HttpClientOptions{});
    if (!gateway_http) return std::move(gateway_http).error();
    state.gateway_http = std::make_shared<const net::HttpClient>(std::move(*gateway_http));
    state.gateway_url = std::make_shared<const std::string>(trim_trailing_slashes(args.gateway_url));
    core::log_info(kTarget, "proxying /gw/* to the gateway", {{"gateway_url", *state.gateway_url}});
    state.cors_origins = std::make_shared<net::SwapCell<CorsPolicy>>(CorsPolicy{});

    // 14, 15. Telemetry switch and the dashboard settings.
    const bool telemetry_on = telemetry::telemetry_enabled();
    if (!telemetry_on) core::log_info(kTarget, "ZARVEX_TELEMETRY_ENABLED is off; no telemetry is exported");
    UiConfig ui;
    if (telemetry_on) ui.otel_endpoint = args.ui_otel_endpoint;
    ui.otel_service_name = args.ui_otel_service_name;
    ui.open_mode = *decision != OpenModeDecision::AdminTokenSet;
    if (ui.otel_endpoint) core::log_info(kTarget, "dashboard browser tracing enabled", {{"endpoint", *ui.otel_endpoint}});

    // 16, 17. Dashboard and the public router with it as fallback.
    auto page = inject_ui_config(args.ui_dir, ui);
    net::http::Router router = build_control_router(state, !args.internal_addr.has_value());
    router.fallback(build_dashboard_fallback(args.ui_dir, std::move(page), &runtime.blocking()));

    // 18. The public listener (the configured address is logged, port 0 included).
    core::log_info(kTarget, "zarvex-control listening", {{"addr", public_addr->to_string()}, {"ui_dir", args.ui_dir}});
    plane->public_ = std::make_unique<net::http::Server>(runtime, std::move(router));
    if (auto ok = plane->public_->listen(to_endpoint(*public_addr)); !ok) return ok.error();

    // 20. The internal listener; a failure here closes the public one with the plane.
    if (args.internal_addr) {
        core::log_info(kTarget, "zarvex-control internal api listening", {{"addr", args.internal_addr->to_string()}});
        plane->internal_ = std::make_unique<net::http::Server>(runtime, internal_router(state));
        if (auto ok = plane->internal_->listen(to_endpoint(*args.internal_addr)); !ok) return ok.error();
    }

    plane->public_->start();
    if (plane->internal_) plane->internal_->start();
    // Runs once the runtime does, when the new version can already be fetched.
    if (redis)
        asio::co_spawn(runtime.background(), publish_config_bump(std::move(*redis), store->version_now()),
                       asio::detached);
    return core::Result<std::unique_ptr<ControlPlane>>(std::move(plane));
}

core::Result<void> run_control_plane(const ControlArgs& args) {
    // Spans and logs over OTLP when the environment configures it (metrics: step 10).
    auto otlp = telemetry::otlp::start_otlp_export_from_env({"control", std::nullopt}, {});
    net::Runtime runtime;
    auto plane = ControlPlane::start(args, runtime);
    if (!plane) return std::move(plane).error();
    runtime.handle_signals();
    runtime.start();
    runtime.wait();
    plane->reset();
    otlp.reset();
    return {};
}

}  // namespace zarvex::control
