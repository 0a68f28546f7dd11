#pragma once
// The upstream send of the cache tests and the cache bench: POST api_base + path with the
// key as bearer credential, on the provider's client from an upstream client pool. Needs
// no test framework.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proxy/send/upstream_sender.hpp"
#include "proxy/upstream/pool.hpp"

namespace zarvex::gateway::cache::testing {

namespace asio = boost::asio;

// Sends on the calling task's executor; counts its sends.
class LoopbackSender : public proxy::UpstreamSender {
public:
    LoopbackSender()
        : pool_(proxy::new_upstream_pool(core::config::TimeoutConfig{}, std::make_shared<proxy::EgressPolicyCell>())) {}
    asio::awaitable<proxy::UpstreamResult> send(proxy::UpstreamRequest r) override {
        ++sends;
        auto client = proxy::client_for_proxy(*pool_, *r.provider, std::nullopt);
        if (!client) co_return client.error();
        net::HttpRequest req;
        req.method = "POST";
        req.url = r.provider->api_base + std::string(r.endpoint_path);
        if (r.api_key) req.headers.emplace_back("authorization", "Bearer " + *r.api_key);
        req.headers.emplace_back("content-type", "application/json");
        req.body = r.body;
        auto res = co_await client->request(std::move(req));
        if (!res) co_return core::CoreError::upstream("send failed");
        proxy::UpstreamResult out = std::move(*res);
        co_return out;
    }
    asio::awaitable<proxy::UpstreamResult> send_raw(proxy::RawUpstreamRequest) override {
        co_return core::CoreError::upstream("raw sends are not used");
    }
    int sends = 0;

private:
    std::shared_ptr<proxy::UpstreamClientPool> pool_;
};

}  // namespace zarvex::gateway::cache::testing
