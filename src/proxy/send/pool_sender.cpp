#include "proxy/send/pool_sender.hpp"

#include <utility>

#include "proxy/send/upstream_send.hpp"

namespace zarvex::proxy {

namespace {

class PoolUpstreamSender final : public UpstreamSender {
public:
    explicit PoolUpstreamSender(std::shared_ptr<UpstreamClientPool> pool) : pool_(std::move(pool)) {}

    // Not coroutines themselves: the request moves into the send's own frame at the call, so
    // the caller awaits that frame directly (one frame and one resumption fewer per send).
    boost::asio::awaitable<UpstreamResult> send(UpstreamRequest request) override {
        return send_upstream(pool_, std::move(request));
    }

    boost::asio::awaitable<UpstreamResult> send_raw(RawUpstreamRequest request) override {
        return send_upstream_raw(pool_, std::move(request));
    }

private:
    std::shared_ptr<UpstreamClientPool> pool_;
};

}  // namespace

std::shared_ptr<UpstreamSender> new_pool_upstream_sender(std::shared_ptr<UpstreamClientPool> pool) {
    return std::make_shared<PoolUpstreamSender>(std::move(pool));
}

}  // namespace zarvex::proxy
