#pragma once
// One upstream request as the caller builds it and the send takes it: a JSON request the send
// shapes into the provider's format (`UpstreamRequest`) or a body forwarded unchanged
// (`RawUpstreamRequest`, multipart uploads), and what a send gives back (`UpstreamResult`).
// Built once by the caller and moved into the send: nothing is copied on the way.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/config/provider_records.hpp"
#include "core/config/server_records.hpp"
#include "core/result.hpp"
#include "net/http_client/http_client.hpp"
#include "proxy/send/request_shaping.hpp"
#include "telemetry/span.hpp"

namespace zarvex::proxy {

// A provider record lent to a send without a copy: for a caller that waits for the send,
// which reads the record only until the response head has arrived.
inline std::shared_ptr<const core::config::ProviderConfig> borrowed_provider(
    const core::config::ProviderConfig& provider) {
    return std::shared_ptr<const core::config::ProviderConfig>(std::shared_ptr<void>(), &provider);
}

// The route a request to `path` takes to `provider` for a target of model `model` (none: the
// body's own), which the send goes by and the answer is read back with.
inline translation::ProtocolRoute provider_route(std::string_view path, const core::config::ProviderConfig& provider,
                                                 const std::optional<std::string>& model) {
    return translation::resolve_protocol_route(path, provider.kind, provider.role_profile_for_model(model));
}

// A JSON request for `send_upstream`.
struct UpstreamRequest {
    SharedBytes body;                           // the client's body after the pipeline's own changes
    std::optional<std::string> api_key;         // the provider key resolved for this target
    std::optional<std::string> upstream_model;  // the target's model; absent when the body names it
    // The gateway endpoint the client called: a view of text that outlives the send, queued
    // sends included (the gateway's own endpoint table).
    std::string_view endpoint_path;
    HeaderPairs forwarded_headers;              // client and trace headers to pass on
    // Owned when the send may outlive its caller; borrowed (`borrowed_provider`) otherwise.
    std::shared_ptr<const core::config::ProviderConfig> provider;
    // The request's context: the "translate.request" span opens under its current span
    // (a root span without one). It must outlive the send.
    const telemetry::RequestContext* context = nullptr;
    // The route the caller resolved for this provider, endpoint and model, which it reads the
    // answer back with too; none: the send resolves it.
    std::optional<translation::ProtocolRoute> route;
    // Facts of `body` as the caller parsed it; none: shaping parses the body itself.
    std::optional<ParsedBodyFacts> body_facts;
    // The same facts lent by a caller that keeps them until the send ends, read in place of
    // `body_facts`; null: none lent (a send that may start later always keeps its own).
    const ParsedBodyFacts* lent_body_facts = nullptr;
    // The executor of a caller that awaits the send at once: the exchange of a provider
    // without egress members then starts at the call, on that executor's connections, and
    // the caller awaits the exchange's own frame, which makes the send's result. Null for a
    // send that may start later (a queued one).
    const boost::asio::any_io_executor* executor = nullptr;
    // The client settings of the pool the send uses, as that caller loaded them for the
    // request and keeps them until the send ends; null: the send loads them itself (a send
    // that may start later always does).
    const core::config::ClientConfig* client_config = nullptr;
};

// A body for `send_upstream_raw`: no model, the body's own content type.
struct RawUpstreamRequest {
    std::shared_ptr<const core::config::ProviderConfig> provider;  // owned or borrowed, as above
    std::string_view endpoint_path;                                // a view, as above
    std::string content_type;
    SharedBytes body;
    HeaderPairs forwarded_headers;
    std::optional<std::string> api_key;
};

// The provider's response (status, headers, unread body) or a send error: `Config` for a
// refusal before anything was sent, `Upstream` for a failure of the exchange.
using UpstreamResult = core::Result<net::HttpResponse>;

}  // namespace zarvex::proxy
