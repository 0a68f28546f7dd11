#pragma once
// The real `zarvex gateway` on loopback: a child process with a controlled environment, a
// blocking HTTP/1.1 client for probing it, a scripted provider served by a thread of its
// own, and a scripted control plane (a real HTTP server in the test) that serves
// `/internal/snapshot`.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/random.hpp"
#include "net/http/server.hpp"
#include "net/runtime/runtime.hpp"
#include "support/provider_answers.hpp"
#include "support/raw_http.hpp"
#include "support/redis_server.hpp"
#include "support/scripted_provider.hpp"
#include "support/zarvex_process.hpp"

namespace zarvex::test {

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

// One GET on a fresh connection ("Connection: close"); none when nothing answers.
inline std::optional<HttpReply> http_get(std::uint16_t port, const std::string& path,
                                         std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    RawReply raw = raw_request(port, "GET", path, {}, {}, timeout);
    if (raw.status == 0) return std::nullopt;
    HttpReply r;
    r.status = raw.status;
    for (auto& [name, value] : raw.headers) r.headers[name] = value;
    r.body = std::move(raw.body);
    return r;
}

// A reply header's value, or "<none>" when it is absent.
inline std::string header(const RawReply& r, const std::string& name) { return r.header(name).value_or("<none>"); }

// Waits until `pred` holds, polling every 50 ms, at most `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

// The value of an unlabelled metric on a Prometheus page; none when absent.
inline std::optional<double> metric_value(const std::string& page, const std::string& name) {
    std::istringstream in(page);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
    }
    return std::nullopt;
}

// An io_context run by a thread of its own, for the peers a test scripts: construct the
// peers on `io`, then `start()`; `stop()` before the peers go away.
class PeerLoop {
public:
    PeerLoop() : guard_(boost::asio::make_work_guard(io)) {}
    ~PeerLoop() { stop(); }
    PeerLoop(const PeerLoop&) = delete;
    PeerLoop& operator=(const PeerLoop&) = delete;

    void start() { thread_ = std::thread([this] { io.run(); }); }
    void stop() {
        guard_.reset();
        io.stop();
        if (thread_.joinable()) thread_.join();
    }

    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// One scripted provider served by a thread of its own for the life of the object.
class ProviderThread {
public:
    explicit ProviderThread(ProviderScript script) : provider(loop_.io) {
        provider.set_script(std::move(script));
        loop_.start();
    }
    ~ProviderThread() { loop_.stop(); }

private:
    PeerLoop loop_;

public:
    ScriptedProvider provider;
};

// A running `zarvex gateway`; stopped (SIGKILL) when destroyed if still running.
class GatewayProcess : public ZarvexProcess {
public:
    GatewayProcess(const std::filesystem::path& dir, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env)
        : ZarvexProcess(dir, with_subcommand(args), env, gateway_options()) {}

private:
    static std::vector<std::string> with_subcommand(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"gateway"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    static ZarvexProcessOptions gateway_options() {
        ZarvexProcessOptions o;
        o.log_prefix = "gateway";
        return o;
    }
};

// Whether every socket listening on 127.0.0.1:`port` belongs to process `pid`. The gateway's
// acceptors take SO_REUSEPORT, so a gateway of a test running alongside that picked the same
// free port binds it too and answers some of the connections; only the process's own
// descriptors prove the port is its alone.
inline bool listens_alone(pid_t pid, std::uint16_t port) {
    std::set<std::string> listening;  // socket inodes
    std::ifstream table("/proc/net/tcp");
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string slot, local_address, remote, state, queues, timer, retransmits, uid, timeout, inode;
        row >> slot >> local_address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (local_address == local && state == "0A") listening.insert("socket:[" + inode + "]");
    }
    if (listening.empty()) return false;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        listening.erase(std::filesystem::read_symlink(fd.path(), ec).string());
    }
    return listening.empty();
}

// `zarvex gateway` over the configuration file `config` on a free loopback port, with
// `extra_args` after the port, up once /healthz answers within a few seconds from a port that
// only this gateway listens on.
struct StartedGateway {
    std::unique_ptr<GatewayProcess> process;
    std::uint16_t port = 0;
    bool up = false;
};

inline StartedGateway start_gateway_on_free_port(const std::filesystem::path& dir, const std::filesystem::path& config,
                                                 const std::vector<std::string>& extra_args = {},
                                                 const std::vector<std::pair<std::string, std::string>>& env = {}) {
    StartedGateway g;
    // The port is free when picked, but a process of a test running alongside can take it
    // before the gateway binds: then the gateway starts again on another one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        g.port = free_loopback_port();
        std::vector<std::string> args = {"--config", config.string(), "--host", "127.0.0.1", "--port",
                                         std::to_string(g.port)};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        g.process = std::make_unique<GatewayProcess>(dir, args, env);
        g.up = eventually([&] { return http_get(g.port, "/healthz", std::chrono::milliseconds(500)).has_value(); });
        const bool shared = g.up && !listens_alone(g.process->pid(), g.port);
        if (shared) g.up = false;
        if (g.up || (!shared && g.process->log().find("Address already in use") == std::string::npos)) break;
    }
    return g;
}

// `zarvex gateway` on a free loopback port over a configuration text, in a temporary
// folder of its own; the process is stopped and the folder removed when this goes.
class ConfiguredGateway {
public:
    ConfiguredGateway(const std::string& prefix, const std::string& config)
        : dir_(std::filesystem::temp_directory_path() / (prefix + core::random_hex(8))) {
        std::filesystem::create_directories(dir_);
        const auto path = dir_ / "zarvex.toml";
        std::ofstream(path) << config;
        StartedGateway g = start_gateway_on_free_port(dir_, path);
        process_ = std::move(g.process);
        port_ = g.port;
        up_ = g.up;
    }
    ~ConfiguredGateway() {
        process_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Whether `/healthz` answered within a few seconds of the start.
    bool ready() const { return up_; }
    std::uint16_t port() const { return port_; }
    std::string log() const { return process_->log(); }
    RawReply post(const std::string& path, const std::string& body) const {
        return raw_request(port_, "POST", path, {"Content-Type: application/json"}, body);
    }

private:
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    bool up_ = false;
    std::unique_ptr<GatewayProcess> process_;
};

// What the scripted control plane answers, and what it saw.
struct ControlScript {
    std::mutex mutex;
    int status = 304;
    std::string body;                        // for 2xx
    std::optional<std::string> node_state;   // the x-zarvex-node-state reply header
    std::chrono::milliseconds delay{0};      // before answering
    struct Seen {
        std::string target;
        std::string authorization;
        std::string node_id;
        std::string node_role;
        std::string node_build;
    };
    std::vector<Seen> seen;

    void set(int s, std::string b = {}, std::optional<std::string> state = std::nullopt) {
        std::lock_guard lock(mutex);
        status = s;
        body = std::move(b);
        node_state = std::move(state);
    }
    std::size_t polls() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
    Seen last() {
        std::lock_guard lock(mutex);
        return seen.empty() ? Seen{} : seen.back();
    }
};

// A real HTTP server in the test serving GET /internal/snapshot from a script.
class ControlPlane {
public:
    ControlPlane(std::shared_ptr<ControlScript> script, std::uint16_t port = 0) : script_(std::move(script)) {
        net::RuntimeOptions o;
        o.workers = 1;
        o.shutdown_grace = std::chrono::milliseconds(500);
        runtime_ = std::make_unique<net::Runtime>(o);
        net::http::Router router;
        ControlScript* s = script_.get();
        router.get("/internal/snapshot", [s](net::http::Request& req) -> boost::asio::awaitable<net::http::Response> {
            ControlScript::Seen seen;
            seen.target = std::string(req.target());
            seen.authorization = std::string(req.header("authorization").value_or(""));
            seen.node_id = std::string(req.header("x-zarvex-node-id").value_or(""));
            seen.node_role = std::string(req.header("x-zarvex-node-role").value_or(""));
            seen.node_build = std::string(req.header("x-zarvex-node-build").value_or(""));
            int status;
            std::string body;
            std::optional<std::string> state;
            std::chrono::milliseconds delay;
            {
                std::lock_guard lock(s->mutex);
                s->seen.push_back(seen);
                status = s->status;
                body = s->body;
                state = s->node_state;
                delay = s->delay;
            }
            if (delay.count() > 0) {
                boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
                t.expires_after(delay);
                co_await t.async_wait(boost::asio::use_awaitable);
            }
            net::http::Response resp = status >= 200 && status < 300
                                           ? net::http::Response::json(static_cast<net::http::Status>(status), body)
                                           : net::http::Response::empty(static_cast<net::http::Status>(status));
            if (state) resp.set_header("x-zarvex-node-state", *state);
            co_return resp;
        });
        server_ = std::make_unique<net::http::Server>(*runtime_, std::move(router));
        auto ok = server_->listen(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        if (!ok) throw std::runtime_error("control plane cannot listen");
        port_ = server_->local_endpoint().port();
        server_->start();
        runtime_->start();
    }
    ~ControlPlane() {
        runtime_->request_stop();
        runtime_->wait();
        server_.reset();
        runtime_.reset();
    }
    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/internal/snapshot"; }

private:
    std::shared_ptr<ControlScript> script_;
    std::unique_ptr<net::Runtime> runtime_;
    std::unique_ptr<net::http::Server> server_;
    std::uint16_t port_ = 0;
};

}  // namespace zarvex::test
