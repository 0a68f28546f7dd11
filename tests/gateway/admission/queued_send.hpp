#pragma once
// One upstream attempt as the request pipeline makes it, for the queue tests: straight
// through the sender with queueing off, else through the sender once the provider's queue
// gives the attempt its turn, the send holding the turn until it ends.

#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "gateway/admission/provider_queues.hpp"
#include "proxy/send/upstream_sender.hpp"

namespace zarvex::gateway::admission::testing {

template <class Request>
boost::asio::awaitable<proxy::UpstreamResult> queued_send(ProviderQueues& queues, proxy::UpstreamSender& sender,
                                                          core::config::QueueConfig settings,
                                                          std::string provider_name, Request request) {
    auto send = [&sender](Request r) {
        if constexpr (std::is_same_v<Request, proxy::RawUpstreamRequest>) {
            return sender.send_raw(std::move(r));
        } else {
            return sender.send(std::move(r));
        }
    };
    if (!settings.enabled) {
        auto direct = co_await send(std::move(request));
        co_return direct;
    }
    auto turn = co_await wait_for_turn(queues, settings, provider_name);
    if (!turn) co_return queue_send_error(turn.error());
    auto result = co_await send_under_pass(std::move(*turn), send(std::move(request)));
    co_return result;
}

}  // namespace zarvex::gateway::admission::testing
