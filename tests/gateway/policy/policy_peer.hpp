/*
 * Gives policy tests a peer to call and the means to inspect the call afterwards. The step
 * builders feed the peer's script, the server's handler turns a step into a reply, and the
 * accessors read back the recorded requests by index. The server works on the caller's io_context,
 * so a test first runs that context and then inspects. A client without proxies, a refusing
 * address and a counter reset complete the set.
 */
#pragma once
// A policy service scripted as a real loopback HTTP server: each request takes the next
// step of its script (the last step repeats), and every request is recorded.

#include <chrono>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/json/writer.hpp"
#include "gateway/policy/json_body.hpp"
#include "gateway/policy/policy_counters.hpp"
#include "gateway/policy/policy_service.hpp"
#include "support/peers.hpp"
#include "support/scoped_env.hpp"

namespace zarvex::test {

struct Step {
    unsigned status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
};

inline Step reply(std::string body) { return Step{200, std::move(body), {}}; }
// The body is a valid block, so a caller that took decisions from failed replies would show up as
// blocking.
inline Step status(unsigned s) { return Step{s, "{\"action\":\"block\"}", {}}; }
inline Step slow(std::string body, std::chrono::milliseconds d) { return Step{200, std::move(body), d}; }

// The decisions of the guardrail webhook and plugins.
inline const std::string kAllow = R"({"action":"allow"})";
inline const std::string kBlock = R"({"action":"block"})";
inline const std::string kAnnotate = R"({"action":"annotate","annotations":{"score":0.2}})";
inline const std::string kGarbage = "<html>not json</html>";

class PolicyPeer {
public:
    // The handler captures this, so the peer has to stay at its address while the server can call
    // it.
    explicit PolicyPeer(asio::io_context& ctx, std::vector<Step> script = {reply(kAllow)})
        : script_(std::move(script)),
          server_(ctx, [this](const Request&) -> awaitable<Reply> {
              // Taken before the delay and held by value: a client that gives up has used up its
              // step, and later script changes cannot touch it while the coroutine sleeps.
              const Step step = next();
              if (step.delay.count() > 0) co_await sleep_for(step.delay);
              Reply r{static_cast<http::status>(step.status), 11};
              r.set(http::field::content_type, "application/json");
              r.body() = step.body;
              r.prepare_payload();
              co_return r;
          }) {}

    void script(std::vector<Step> steps) { script_ = std::move(steps); }
    std::string url(const std::string& path = "/check") const { return server_.url(path); }
    std::size_t calls() const { return server_.requests().size(); }
    const Request& request(std::size_t i = 0) const { return server_.requests().at(i); }
    std::string body(std::size_t i = 0) const { return request(i).body(); }
    core::json::Value json(std::size_t i = 0) const {
        auto v = gateway::policy::parse_json_body(body(i));
        return v ? *v : core::json::Value();
    }
    std::optional<std::string> header(const std::string& name, std::size_t i = 0) const {
        auto it = request(i).find(name);
        if (it == request(i).end()) return std::nullopt;
        return std::string(it->value());
    }

private:
    // With {500, block} the first call returns 500 and erases it; later calls find one step left
    // and return block without erasing.
    Step next() {
        if (script_.size() > 1) {
            Step s = script_.front();
            script_.erase(script_.begin());
            return s;
        }
        return script_.empty() ? reply(kAllow) : script_.front();
    }
    std::vector<Step> script_;
    HttpServer server_;
};

// A client of the policy services' settings without environment proxies.
inline net::HttpClient policy_test_client() {
    auto options = gateway::policy::policy_client_options();
    options.use_environment_proxies = false;
    return std::move(net::HttpClient::create(std::move(options)).value());
}

// An address on which nothing listens.
inline std::string refused_url() {
    asio::io_context ctx;
    tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Read while the acceptor is open, since a closed one has no local endpoint.
    const auto port = a.local_endpoint().port();
    a.close();
    return "http://127.0.0.1:" + std::to_string(port) + "/check";
}

inline void reset(gateway::policy::PolicyCounters& c) {
    for (const auto& [name, member] : gateway::policy::kPolicyCounterNames) (c.*member).store(0);
}

}  // namespace zarvex::test
