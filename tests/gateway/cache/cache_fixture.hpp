#pragma once
// Shared pieces of the cache tests: a real redis-server, an embeddings provider scripted as
// a loopback HTTP server (reached through `LoopbackSender`), and a captured log.

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "gateway/cache/response_cache.hpp"
#include "loopback_sender.hpp"
#include "net/redis/redis_connection.hpp"
#include "support/peers.hpp"
#include "support/log_capture.hpp"
#include "support/redis_server.hpp"

namespace zarvex::gateway::cache::testing {

namespace asio = boost::asio;

using test::LogCapture;

// Answers POST /v1/embeddings with the reply body scripted for the request's "input";
// an unscripted input gets 500.
class EmbeddingProvider {
public:
    explicit EmbeddingProvider(asio::io_context& io)
        : server_(io, [this](const test::Request& req) -> test::awaitable<test::Reply> {
              co_return answer(req);
          }) {}

    // The embedding [v...] for `input`, in the OpenAI reply shape.
    void script(const std::string& input, const std::vector<float>& v) {
        nlohmann::json data = nlohmann::json::array();
        data.push_back({{"object", "embedding"}, {"index", 0}, {"embedding", v}});
        replies_[input] = {200, nlohmann::json{{"object", "list"}, {"data", data}}.dump()};
    }
    void script_raw(const std::string& input, unsigned status, std::string body) {
        replies_[input] = {status, std::move(body)};
    }
    std::uint16_t port() const { return server_.port(); }
    const std::vector<test::Request>& requests() const { return server_.requests(); }

private:
    test::Reply answer(const test::Request& req) {
        auto body = nlohmann::json::parse(req.body(), nullptr, false);
        std::string input = body.is_object() && body.contains("input") && body["input"].is_string()
                                ? body["input"].get<std::string>()
                                : std::string();
        auto it = replies_.find(input);
        if (req.target() != "/v1/embeddings" || it == replies_.end()) return test::text_reply(500, "unscripted");
        test::Reply r = test::text_reply(it->second.first, it->second.second);
        r.set(boost::beast::http::field::content_type, "application/json");
        return r;
    }
    std::map<std::string, std::pair<unsigned, std::string>> replies_;
    test::HttpServer server_;
};

inline asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// A direct connection for looking at what the cache wrote.
inline asio::awaitable<net::RedisReply> redis_command(const test::RedisServer& redis, net::RedisCommand command) {
    auto config = net::parse_redis_url(redis.url());
    auto conn = co_await net::RedisConnection::open(co_await asio::this_coro::executor, *config);
    if (!conn) co_return net::RedisReply{};
    auto reply = co_await conn->command(std::move(command));
    if (!reply) co_return net::RedisReply{};
    co_return std::move(*reply);
}

}  // namespace zarvex::gateway::cache::testing
