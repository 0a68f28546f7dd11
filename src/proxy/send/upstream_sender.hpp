#pragma once
// The upstream send as its callers see it: the request pipeline's attempts and the semantic
// cache's embedding call send through an `UpstreamSender`. The gateway plugs in the pool
// sender (`pool_sender.hpp`); tests plug in their own.

#include <boost/asio/awaitable.hpp>

#include "proxy/send/upstream_request.hpp"

namespace zarvex::proxy {

class UpstreamSender {
public:
    virtual ~UpstreamSender() = default;
    // Each call runs on the calling task's executor and returns once the response head has
    // arrived (or the send failed).
    virtual boost::asio::awaitable<UpstreamResult> send(UpstreamRequest request) = 0;
    virtual boost::asio::awaitable<UpstreamResult> send_raw(RawUpstreamRequest request) = 0;
};

}  // namespace zarvex::proxy
