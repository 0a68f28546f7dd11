/*
 * Runs the gateway and the control plane in one process from a single configuration path.
 * run_easy_up makes sure a configuration exists, loads it for the listen address and key
 * requirement, turns these into a plan and prints the banner from that plan. It then starts the
 * control plane on its own runtime and blocks in the gateway. The plan is the only link between
 * the steps, and once the gateway returns, the control runtime must be stopped and drained before
 * the control plane is destroyed.
 */
#include "app/easy_up.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "app/init.hpp"
#include "control/run_control.hpp"
#include "core/config/loading.hpp"
#include "gateway/server/run_gateway.hpp"
#include "net/runtime/runtime.hpp"

namespace zarvex::app {

using core::CoreError;
using core::Result;

namespace {

// run_easy_up loads this text back right after writing it, so it must stay valid for load_config.
constexpr std::string_view kExampleConfig = R"(# zarvex example configuration, written by `zarvex easy-up`.
#
# The gateway answers the built-in model "fake-llm" itself: no provider, no provider key
# and no virtual key are needed. Add providers and routes to serve real models, and use
# `zarvex init` for a deployment with its own secrets.

[server]
# Loopback only: with no virtual key configured, requests are served without one.
host = "127.0.0.1"
port = 4000
require_auth = false
)";

// A host that a client can connect to: the unspecified addresses stand for loopback.
std::string reachable_host(const std::string& host) {
    if (host.empty() || host == "0.0.0.0") return "127.0.0.1";
    if (host == "[::]" || host == "::") return "[::1]";
    return host;
}

// What the banner and the plan take from the configuration.
struct PlaneConfig {
    std::string host;
    std::uint16_t port = 4000;
    bool needs_virtual_key = false;
};

Result<PlaneConfig> read_plane_config(const std::string& path) {
    auto config = core::config::load_config(path);
    if (!config) return std::move(config).error();
    PlaneConfig out;
    out.host = config->server.host;
    out.port = config->server.port;
    // Configured keys count even when require_auth is not set to true.
    out.needs_virtual_key =
        !config->virtual_keys.empty() || !config->db_virtual_keys.empty() || config->server.require_auth == true;
    return out;
}

}  // namespace

std::string_view example_config_text() { return kExampleConfig; }

Result<bool> ensure_example_config(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as present and is left
    // alone.
    if (::lstat(path.c_str(), &st) == 0) return false;
    // The check above can be outdated by now; creation is exclusive, so a file that appeared in
    // between makes this fail instead of being overwritten.
    auto written = write_new_file(path, kExampleConfig, 0644);
    if (!written) {
        // Created by someone else in the meantime: use theirs.
        if (::lstat(path.c_str(), &st) == 0) return false;
        return written.error();
    }
    return true;
}

// Does no I/O. The gateway record receives only the configuration path; gateway_host and
// gateway_port serve the banner and the control plane's URL.
EasyUpPlan plan_easy_up(const EasyUpArgs& args, std::string gateway_host, std::uint16_t gateway_port,
                        bool wrote_example, bool needs_virtual_key) {
    EasyUpPlan plan;
    plan.gateway.config = args.config;
    plan.control.config = args.config;
    plan.control.clickhouse_url = args.clickhouse_url;
    plan.control.gateway_url = fmt::format("http://127.0.0.1:{}", gateway_port);
    plan.gateway_host = std::move(gateway_host);
    plan.gateway_port = gateway_port;
    plan.wrote_example = wrote_example;
    plan.needs_virtual_key = needs_virtual_key;
    return plan;
}

std::string easy_up_banner(const EasyUpPlan& plan) {
    const std::string gateway_url = fmt::format("http://{}:{}", reachable_host(plan.gateway_host), plan.gateway_port);
    const std::string control_url =
        fmt::format("http://{}:{}", reachable_host(plan.control.host), plan.control.port);
    std::string out;
    out += "zarvex easy-up: the gateway and the control plane in one process\n";
    out += fmt::format("  gateway        {}  (listening on {}:{})\n", gateway_url, plan.gateway_host, plan.gateway_port);
    out += fmt::format("  control plane  {}  (dashboard and management API)\n", control_url);
    out += fmt::format("  config         {}{}\n", plan.gateway.config,
                       plan.wrote_example ? "  (written from the built-in example)" : "");
    out += "\nCall the built-in model fake-llm; it needs no provider key:\n";
    // Doubled braces are fmt escapes and print as single ones, so the JSON body comes out intact.
    out += fmt::format(
        "  curl {}/v1/chat/completions -H 'content-type: application/json'{} "
        "-d '{{\"model\":\"fake-llm\",\"messages\":[{{\"role\":\"user\",\"content\":\"hello\"}}]}}'\n",
        gateway_url, plan.needs_virtual_key ? " -H \"Authorization: Bearer $ZARVEX_VIRTUAL_KEY\"" : "");
    if (plan.needs_virtual_key)
        out += "  (this configuration demands a virtual key: put yours in ZARVEX_VIRTUAL_KEY)\n";
    return out;
}

Result<void> run_easy_up(const EasyUpArgs& args, std::FILE* err) {
    auto wrote = ensure_example_config(args.config);
    if (!wrote) return std::move(wrote).error();

    auto listen = read_plane_config(args.config);
    if (!listen) return std::move(listen).error();

    const EasyUpPlan plan =
        plan_easy_up(args, listen->host, listen->port, *wrote, listen->needs_virtual_key);
    fmt::print(err, "{}", easy_up_banner(plan));
    // The gateway call below blocks until shutdown, so buffered banner text could otherwise stay
    // unseen for the whole run.
    std::fflush(err);

    // The control plane binds first, on a small runtime of its own; the gateway then runs
    // in this thread until SIGINT or SIGTERM, and the control plane stops with it.
    net::RuntimeOptions control_options;
    control_options.workers = 2;
    control_options.shutdown_grace = std::chrono::milliseconds(1000);
    net::Runtime control_runtime(control_options);
    auto control_plane = control::ControlPlane::start(plan.control, control_runtime);
    // A failed start returns before the gateway has run; the banner has already been printed by
    // then.
    if (!control_plane) return std::move(control_plane).error();
    control_runtime.start();

    Result<void> served = gateway::server::run_gateway(plan.gateway);
    // Reached on both success and failure of the gateway. The order matters: request the stop,
    // wait for the runtime to finish, and only then destroy the control plane its workers may
    // still be using. The gateway's result is returned last.
    control_runtime.request_stop();
    control_runtime.wait();
    control_plane->reset();
    return served;
}

}  // namespace zarvex::app
