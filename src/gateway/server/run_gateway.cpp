#include "gateway/server/run_gateway.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/config/loading.hpp"
#include "core/config/validation.hpp"
#include "core/logging.hpp"
#include "gateway/pipeline/body_observer.hpp"
#include "gateway/runtime/node_identity.hpp"
#include "gateway/server/admin_passthrough.hpp"
#include "gateway/server/router.hpp"
#include "gateway/state/background_tasks.hpp"
#include "gateway/state/config_watcher.hpp"
#include "gateway/state/gateway_state.hpp"
#include "net/http/server.hpp"
#include "net/runtime/runtime.hpp"
#include "telemetry/otlp/otlp_export.hpp"

namespace zarvex::gateway::server {

namespace asio = boost::asio;

namespace {

constexpr const char* kServerTarget = "zarvex_gateway::server";
// Long enough to cover an upstream's answer on the same host or network (tens of
// microseconds) and the client's next request on a kept-alive connection.
constexpr std::chrono::microseconds kWorkerIdlePoll{100};

core::Result<core::config::GatewayConfig> bootstrap_config(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        core::log_info(kServerTarget, "config file not found, starting with empty config", {{"path", path}});
        return core::config::default_gateway_config();
    }
    return core::config::load_config(path);
}

// The bind address: an IP literal as is, else the first address the name resolves to.
core::Result<asio::ip::tcp::endpoint> bind_endpoint(const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) return asio::ip::tcp::endpoint(addr, port);
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty())
        return core::CoreError::config("cannot resolve the bind host '" + host + "': " + ec.message());
    return results.begin()->endpoint();
}

// A failed bind names the address it was for; kind and system code stay.
core::CoreError bind_failure(const asio::ip::tcp::endpoint& endpoint, core::CoreError error) {
    const core::IoError* io = error.io_error();
    if (io == nullptr) return error;
    const auto& a = endpoint.address();
    const std::string addr = (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(endpoint.port());
    return core::CoreError::io(core::IoError{io->code, "cannot bind " + addr + ": " + io->message});
}

}  // namespace

core::Result<void> run_gateway(const Args& args) {
    auto loaded = bootstrap_config(args.config);
    if (!loaded) return loaded.error();
    core::config::GatewayConfig config = std::move(*loaded);
    if (auto problems = core::config::validate_config(config)) {
        for (const auto& p : *problems) core::log_warn(kServerTarget, "config problem", {{"problem", p}});
    }
    if (args.host) config.server.host = *args.host;
    if (args.port) config.server.port = *args.port;

    auto endpoint = bind_endpoint(config.server.host, config.server.port);
    if (!endpoint) return endpoint.error();

    // Workers poll briefly before they sleep: a request's arrival and its upstream answer
    // then skip the core's wake-up while requests come close together. Not under a CPU
    // quota, which the polling would spend.
    net::RuntimeOptions runtime_options;
    if (!net::cpu_quota_set()) runtime_options.idle_poll = kWorkerIdlePoll;
    net::Runtime runtime(runtime_options);
    // Registered first, so the drain is announced before the tasks react to the stop.
    runtime.stop_signal().on_stop([] { core::log_info(kServerTarget, "received ctrl-c, draining"); });
    state::GatewayStateOptions options;
    options.background = runtime.background().get_executor();
    state::GatewayState state = build_gateway_state(config, args.redis_url, options);
    state.managed = args.snapshot_url.has_value();
    state.outcome = pipeline::make_outcome_context(state.request_log, state.usage);
    // The cache-telemetry feeds end with the runtime's stop request, like the signal tasks.
    state.background_tasks->stop_with(runtime.stop_signal());
    // OTLP export when the environment configures it; flushed when the gateway stops.
    auto otlp = telemetry::otlp::start_otlp_export_from_env(
        {std::string(runtime::kNodeRole), runtime::resolve_node_id()},
        {telemetry::otlp::registry_collector(state.metrics_registry)});
    if (otlp) {
        state.metrics_registry->add(telemetry::otlp::drop_collector());
        if (auto genai = otlp->genai()) state.metrics->set_genai_recorder(genai);
    }

    if (config.health.enabled) {
        core::log_info(kServerTarget, "active upstream health probing enabled",
                       {{"interval_secs", config.health.interval_secs}, {"path", config.health.path}});
    } else {
        core::log_info(kServerTarget, "active upstream health probing disabled (enable via config hot-reload)");
    }
    // The provider-signal tasks, each on the background context until the runtime stops.
    signals::start_health_prober(state::health_prober_handles(state), runtime.background().get_executor(), &runtime.stop_signal());
    signals::start_metrics_scraper(config, state::engine_scraper_handles(state), runtime.background().get_executor(),
                          &runtime.stop_signal());
    signals::start_status_pages(config, state::status_page_handles(state), runtime.background().get_executor(), &runtime.stop_signal());

    if (args.snapshot_url) {
        state::WatcherSettings watcher;
        watcher.snapshot_url = *args.snapshot_url;
        watcher.poll_interval = snapshot_poll_interval(args);
        watcher.redis_url = args.redis_url;
        watcher.token = snapshot_token(args);
        state::start_config_watcher(state, std::move(watcher), runtime.background().get_executor(), &runtime.stop_signal());
        // The report carries the internal token only: the admin token stays in the gateway.
        signals::start_adaptive_telemetry(state::adaptive_report_handles(state), *args.snapshot_url, args.internal_token,
                                 runtime.background().get_executor(), &runtime.stop_signal());
    }

    net::http::Router router;
    try {
        router = build_router(state, config.server);
        if (args.admin_url) {
            // Merged after the layers were applied: the admin route runs without them.
            core::log_info(kServerTarget, "admin api enabled: /admin/* proxies to the control plane");
            router.merge(build_admin_router(*args.admin_url));
        }
    } catch (const std::runtime_error& e) {
        return core::CoreError::config(e.what());
    } catch (const std::invalid_argument& e) {
        return core::CoreError::config(std::string("cannot mount the gateway routes: ") + e.what());
    }

    net::http::Server server(runtime, std::move(router));
    if (auto ok = server.listen(*endpoint); !ok) return bind_failure(*endpoint, std::move(ok).error());
    const auto local = server.local_endpoint();
    core::log_info(kServerTarget, "zarvex-gateway listening",
                   {{"addr", local.address().to_string() + ":" + std::to_string(local.port())}});

    std::vector<asio::any_io_executor> contexts{runtime.background().get_executor()};
    for (std::size_t i = 0; i < runtime.worker_count(); ++i) contexts.push_back(runtime.worker(i).get_executor());
    state::release_on_drain(state, [&server] { return server.connection_count(); }, std::move(contexts), runtime.stop_signal());
    runtime.handle_signals();
    server.start();
    runtime.start();
    runtime.wait();
    core::log_info(kServerTarget, "zarvex-gateway shut down cleanly");
    otlp.reset();
    return {};
}

}  // namespace zarvex::gateway::server
