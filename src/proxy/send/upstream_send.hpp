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
#include "proxy/send/request_shaping.hpp"
#include "proxy/upstream/pool.hpp"
#include "telemetry/span.hpp"

namespace zarvex::proxy {

// The inputs of `send_upstream`.
struct UpstreamRequest {
    SharedBytes body;                           // the client's body after the pipeline's own changes
    std::optional<std::string> api_key;         // the provider key resolved for this target
    std::optional<std::string> upstream_model;  // the target's model; absent when the body names it
    std::string endpoint_path;                  // the gateway endpoint the client called
    HeaderPairs forwarded_headers;              // client and trace headers to pass on
    std::shared_ptr<UpstreamClientPool> pool;
    std::shared_ptr<const core::config::ProviderConfig> provider;
    // The request's context: the "translate.request" span opens under its current span
    // (a root span without one). It must outlive the send.
    const telemetry::RequestContext* context = nullptr;
    // Facts of `body` as the caller parsed it; none: shaping parses the body itself.
    std::optional<ParsedBodyFacts> body_facts;
};

// The inputs of `send_upstream_raw`: no model, the body's own content type.
struct RawUpstreamRequest {
    std::shared_ptr<UpstreamClientPool> pool;
    std::shared_ptr<const core::config::ProviderConfig> provider;
    std::string endpoint_path;
    std::string content_type;
    SharedBytes body;
    HeaderPairs forwarded_headers;
    std::optional<std::string> api_key;
};

// The provider's response (status, headers, unread body) or a send error: `Config` for a
// refusal before anything was sent, `Upstream` for a failure of the exchange.
using UpstreamResult = core::Result<net::HttpResponse>;

boost::asio::awaitable<UpstreamResult> send_upstream(UpstreamRequest request);
boost::asio::awaitable<UpstreamResult> send_upstream_raw(RawUpstreamRequest request);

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
