#include "gateway/state/pool_sender.hpp"

#include <utility>

#include "proxy/send/upstream_send.hpp"

namespace zarvex::gateway {

namespace {

class PoolUpstreamSender final : public admission::UpstreamSender {
public:
    explicit PoolUpstreamSender(std::shared_ptr<proxy::UpstreamClientPool> pool) : pool_(std::move(pool)) {}

    // Not a coroutine itself: the request moves into the send's own frame at the call, so
    // the caller awaits that frame directly (one frame and one resumption fewer per send).
    boost::asio::awaitable<admission::UpstreamResult> send(admission::TranslatedSend r) override {
        proxy::UpstreamRequest request;
        request.body = std::move(r.body);
        request.api_key = std::move(r.api_key);
        request.upstream_model = std::move(r.upstream_model);
        request.endpoint_path = std::move(r.path);
        request.forwarded_headers = std::move(r.headers);
        request.pool = pool_;
        request.provider = std::move(r.provider);
        request.body_facts = std::move(r.body_facts);
        return proxy::send_upstream(std::move(request));
    }

    boost::asio::awaitable<admission::UpstreamResult> send_raw(const admission::RawSend& r) override {
        proxy::RawUpstreamRequest request;
        request.pool = pool_;
        request.provider = admission::borrowed_provider(r.provider);  // the caller keeps `r` until the head
        request.endpoint_path = r.path;
        request.content_type = r.content_type;
        request.body = r.body;
        request.forwarded_headers = r.extra_headers;
        request.api_key = r.api_key;
        return proxy::send_upstream_raw(std::move(request));
    }

private:
    std::shared_ptr<proxy::UpstreamClientPool> pool_;
};

}  // namespace

std::shared_ptr<admission::UpstreamSender> new_pool_upstream_sender(std::shared_ptr<proxy::UpstreamClientPool> pool) {
    return std::make_shared<PoolUpstreamSender>(std::move(pool));
}

}  // namespace zarvex::gateway
