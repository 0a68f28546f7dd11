#pragma once
// The real `zarvex gateway` in front of scripted providers served by one thread of the
// test: scripts are set and recorded requests read on that thread, so the test never races
// the servers. A scripted provider can also stand in for ClickHouse: the request-log
// writer's inserts arrive as recorded requests whose rows `logged_rows` reads back.

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "core/random.hpp"
#include "integration/gateway_fixture.hpp"
#include "support/provider_answers.hpp"
#include "support/scripted_provider.hpp"

namespace zarvex::test {

// `count` scripted providers on one thread of their own.
class ProviderHost {
public:
    explicit ProviderHost(std::size_t count) : guard_(boost::asio::make_work_guard(io_)) {
        for (std::size_t i = 0; i < count; ++i) providers_.emplace_back(io_);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ProviderHost() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    ProviderHost(const ProviderHost&) = delete;
    ProviderHost& operator=(const ProviderHost&) = delete;

    std::string base(std::size_t i) const { return providers_[i].base(); }
    void script(std::size_t i, ProviderScript s) {
        on_io([&] { providers_[i].set_script(std::move(s)); });
    }
    // One script per request, in turn; the last one answers every later request.
    void scripts(std::size_t i, std::vector<ProviderScript> s) {
        on_io([&] { providers_[i].set_scripts(std::move(s)); });
    }
    void respond(std::size_t i, std::function<ProviderScript(const SeenRequest&)> responder) {
        on_io([&] { providers_[i].set_responder(std::move(responder)); });
    }
    std::vector<SeenRequest> seen(std::size_t i) {
        return on_io([&] { return providers_[i].seen(); });
    }
    void clear(std::size_t i) {
        on_io([&] { providers_[i].clear_seen(); });
    }
    void release(std::size_t i) { providers_[i].release(); }

private:
    template <class F>
    auto on_io(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto done = task.get_future();
        boost::asio::post(io_, [&task] { task(); });
        return done.get();
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::deque<ScriptedProvider> providers_;
    std::thread thread_;
};

// The rows of every insert into `table` a scripted ClickHouse received, in order.
inline std::vector<nlohmann::json> inserted_rows(const std::vector<SeenRequest>& inserts, const std::string& table) {
    const std::string statement = "INSERT%20INTO%20" + table + "%20";
    std::vector<nlohmann::json> rows;
    for (const auto& req : inserts) {
        if (req.target.find(statement) == std::string::npos) continue;
        std::istringstream lines(req.body);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty()) rows.push_back(nlohmann::json::parse(line));
        }
    }
    return rows;
}

// The rows of every request-log insert a scripted ClickHouse received, in order.
inline std::vector<nlohmann::json> logged_rows(const std::vector<SeenRequest>& inserts) {
    return inserted_rows(inserts, "request_logs");
}

// One `zarvex gateway` started from a configuration text, up once /healthz answers.
class RunningGateway {
public:
    explicit RunningGateway(const std::string& config, std::vector<std::string> extra_args = {},
                            std::vector<std::pair<std::string, std::string>> env = {})
        : dir_(std::filesystem::temp_directory_path() / ("zarvex-pipeline-" + core::random_hex(8))) {
        std::filesystem::create_directories(dir_);
        const auto path = dir_ / "zarvex.toml";
        std::ofstream(path) << config;
        StartedGateway g = start_gateway_on_free_port(dir_, path, extra_args, env);
        process_ = std::move(g.process);
        port_ = g.port;
        up_ = g.up;
    }
    ~RunningGateway() {
        process_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    bool up() const { return up_; }
    std::uint16_t port() const { return port_; }
    std::string log() const { return process_->log(); }

    RawReply post(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) const {
        headers.push_back("Content-Type: application/json");
        return raw_request(port_, "POST", path, headers, body);
    }
    // An unlabelled metric of the gateway's page; -1 when absent or unreachable.
    double metric(const std::string& name) const {
        auto page = http_get(port_, "/metrics");
        if (!page) return -1;
        return metric_value(page->body, name).value_or(-1);
    }

private:
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<GatewayProcess> process_;
    bool up_ = false;
};

inline std::string provider_toml(const std::string& name, const std::string& kind, const std::string& base,
                                 const std::string& extra = "api_key = \"sk-test\"\n") {
    return "[[providers]]\nname = \"" + name + "\"\nkind = \"" + kind + "\"\napi_base = \"" + base + "\"\n" + extra;
}

}  // namespace zarvex::test
