#pragma once
// The upstream send: one request from the gateway to one provider, returned as soon as the
// provider's response head has arrived. `send_upstream` converts and reshapes a JSON body
// into the provider's format; `send_upstream_raw` forwards a body unchanged (multipart
// uploads). Both pick the client (directly, or through the provider's egress proxies with
// their rotation and quarantine) and bound the wait for the head by the pool's
// `request_secs`. Any status is returned; the caller reads the body, whole or chunk by
// chunk, and decides on retries.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config/provider_records.hpp"
#include "core/result.hpp"
#include "net/http_client/http_client.hpp"
#include "proxy/send/upstream_request.hpp"
#include "proxy/upstream/pool.hpp"

namespace zarvex::proxy {

// `pool` must last until the call returns; a send that still needs it after that (one through
// egress members) keeps a count of its own, and the request's provider, until it ends.
boost::asio::awaitable<UpstreamResult> send_upstream(const std::shared_ptr<UpstreamClientPool>& pool,
                                                     UpstreamRequest&& request);
boost::asio::awaitable<UpstreamResult> send_upstream_raw(const std::shared_ptr<UpstreamClientPool>& pool,
                                                         RawUpstreamRequest request);

// Sends a built request through the provider's egress members (or its direct client) under
// the deadline: the attempt procedure both sends share, also used by callers that build
// their own request (the lifecycle form of the stored-response forwarding).
boost::asio::awaitable<UpstreamResult> send_via_egress(UpstreamClientPool& pool,
                                                       const core::config::ProviderConfig& provider,
                                                       net::HttpRequest request);

// Waits for one started exchange under the pool's `request_secs` (0: no deadline; one too
// large to represent counts as none). On expiry the exchange is cancelled and the error is
// "upstream request timed out after {}s"; a client error becomes an `Upstream` error with
// the client's text.
boost::asio::awaitable<UpstreamResult> with_upstream_deadline(
    boost::asio::awaitable<net::HttpResult<net::HttpResponse>> exchange, const UpstreamClientPool& pool);

// What kind of failure a send error is, for the caller's retry decision. A timeout of the
// response head (the deadline, or the client's own) may be retried on the next target,
// POST included: the provider may or may not have started on the request.
enum class SendFailure : std::uint8_t {
    refused,    // a Config refusal: nothing was sent; the same request fails the same way
    timeout,    // the connect timeout, the response-head deadline
    connect,    // resolution, TCP, proxy or TLS handshake failed: nothing reached the provider
    exchange,   // the exchange broke or the answer could not be read
    cancelled,  // the caller went away
};
SendFailure send_failure(const core::CoreError& error);

// The body of an upstream response, whole (`limit` bytes at most) or piece by piece as it
// arrives; a transport failure is an `Upstream` error with the client's text. A piece is
// read only when asked for, so a slow reader holds the provider back.
boost::asio::awaitable<core::Result<std::string>> read_upstream_body(net::HttpResponse& response,
                                                                     std::size_t limit = SIZE_MAX);
boost::asio::awaitable<core::Result<std::optional<std::string>>> next_upstream_chunk(net::HttpResponse& response);

}  // namespace zarvex::proxy
