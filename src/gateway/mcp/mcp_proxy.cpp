/*
 * Decides whether a caller may use an MCP server and, if so, relays the request to it. The two
 * handlers collect the route parameters, the query and the full body, then hand over to one
 * coroutine that runs a chain of lookups and checks, later ones using what earlier ones found. The
 * first check that fails ends the call with an error response, so nothing goes upstream until all
 * have passed. One header filter serves both directions, request and answer. The answer's body is
 * not gathered: a stream object takes ownership of the upstream response and pulls chunks on
 * demand.
 */
#include "gateway/mcp/mcp_proxy.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <variant>

#include "gateway/auth/credentials.hpp"
#include "gateway/edge/api_error.hpp"
#include "gateway/pipeline/refusal_errors.hpp"
#include "net/http_client/http_client.hpp"
#include "net/http_client/url.hpp"
#include "proxy/send/upstream_send.hpp"
#include "proxy/upstream/pool.hpp"

namespace zarvex::gateway::mcp {

namespace http = net::http;
namespace asio = boost::asio;

namespace {

// Removed from the request and from the answer alike; a name not listed here passes through in
// both directions. Length and transfer coding describe one connection's framing, so they must not
// be copied onto another.
constexpr std::array<std::string_view, 14> kStripped = {
    "authorization", "api-key", "connection", "content-length", "cookie", "host", "keep-alive",
    "proxy-authenticate", "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade", "x-api-key",
};

http::Response mcp_error(std::uint16_t status, std::string_view code, std::string message) {
    edge::ApiError e = edge::new_api_error(status, message);
    e.code = std::string(code);
    return edge::render_api_error(std::move(e));
}

// A control character other than tab, or DEL: no header value can carry it.
bool header_value_ok(std::string_view v) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and
    // compare below 0x20, while as unsigned it is 195 and passes. Carriage return (13) and line
    // feed (10) are refused, so a value cannot break out of its header line.
    return std::none_of(v.begin(), v.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

// The MCP server's body, piece by piece as it arrives.
class McpBody final : public http::BodyStream {
public:
    // Owning the response keeps the upstream exchange alive for as long as the body is being read.
    explicit McpBody(net::HttpResponse response) : response_(std::move(response)) {}
    asio::awaitable<http::StreamItem> next() override {
        http::StreamItem item;
        // The result has two layers: the outer one is a failed read, the inner one is empty once
        // the body has ended.
        auto chunk = co_await response_.next_chunk();
        if (!chunk) {
            item.kind = http::StreamItem::Kind::Error;
            // The status has been chosen by now, so a failure part-way travels as an item of the
            // stream instead of an error response.
            item.bytes = chunk.error().message;
        } else if (!*chunk) {
            item.kind = http::StreamItem::Kind::End;
        } else {
            item.kind = http::StreamItem::Kind::Data;
            item.bytes = std::move(**chunk);
        }
        co_return item;
    }

private:
    net::HttpResponse response_;
};

// Status and headers are read before the move into McpBody, because `upstream` must not be used
// after it.
http::Response build_mcp_response(net::HttpResponse upstream) {
    const auto status = static_cast<http::Status>(upstream.status());
    http::Fields copied;
    for (const auto& f : upstream.headers()) copied.insert(f.name_string(), f.value());
    const http::Fields headers = filter_mcp_headers(std::move(copied));
    http::Response r = http::Response::stream(status, std::make_unique<McpBody>(std::move(upstream)));
    for (const auto& f : headers) r.add_header(f.name_string(), f.value());
    // Only an answer with no content type is labelled JSON; an event stream keeps its own type.
    if (!r.header("content-type")) r.set_header("content-type", "application/json");
    return r;
}

net::HttpRequest build_upstream_request(const std::string& method, const std::string& url,
                                        const http::Fields& headers, const std::string& token,
                                        http::BodyBytes body) {
    net::HttpRequest request;
    request.method = method;
    request.url = url;
    // Filtering comes before the token is appended: emplace_back does not replace, so a caller's
    // authorization header left in place would go out beside the new one.
    for (const auto& f : filter_mcp_headers(headers)) request.headers.emplace_back(f.name_string(), f.value());
    request.headers.emplace_back("authorization", "Bearer " + token);
    request.body = std::move(body);
    request.follow_redirects = false;  // the token must not follow a redirect anywhere
    return request;
}

}  // namespace

// With a configured path and query of /mcp/?a=1, a path of "tools" and a client query of b=2, the
// base is cut to /mcp, becomes /mcp/tools, and the result ends in /mcp/tools?a=1&b=2.
std::optional<std::string> join_mcp_url(std::string_view url, std::optional<std::string_view> path,
                                        std::optional<std::string_view> query) {
    auto parsed = net::parse_url(url);
    if (!parsed) return std::nullopt;
    // A reference into the parsed URL: assigning to it further down is what changes the text
    // to_string() returns.
    std::string& pq = parsed->path_and_query;
    const std::size_t q = pq.find('?');
    // Without a "?" `q` is npos and substr takes the whole string, so the base path is complete in
    // both cases.
    std::string base_path = pq.substr(0, q);
    std::optional<std::string> base_query;
    if (q != std::string::npos) base_query = pq.substr(q + 1);
    // An absent or empty path leaves the configured one as it is, trailing slash included.
    // Otherwise all trailing slashes go first, so the join has exactly one.
    if (path && !path->empty()) {
        while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
        base_path += '/';
        base_path += net::contained_relative_path(*path);
    }
    std::optional<std::string> full_query = base_query;
    if (query && !query->empty()) {
        // An empty configured query is replaced rather than extended, which avoids a result such
        // as "?&b=2".
        if (full_query && !full_query->empty()) {
            *full_query += '&';
            full_query->append(*query);
        } else {
            full_query = std::string(*query);
        }
    }
    pq = base_path;
    // Tests presence, not length: a configured URL ending in a bare "?" keeps it.
    if (full_query) {
        pq += '?';
        pq += *full_query;
    }
    return parsed->to_string();
}

http::Fields filter_mcp_headers(http::Fields headers) {
    for (std::string_view name : kStripped) headers.erase(name);
    return headers;
}

// `state` and `headers` are references held across suspensions, so the caller must keep both alive
// until the coroutine finishes; handle_mcp does so by awaiting it in place.
asio::awaitable<http::Response> proxy_mcp_request(const state::GatewayState& state, std::string server,
                                                  std::optional<std::string> path, std::string method,
                                                  std::optional<std::string> query, const http::Fields& headers,
                                                  http::BodyBytes body) {
    // This shared pointer pins one configuration snapshot for the whole call. `mcp` and `session`
    // below are references into it and would dangle if a reload could free it.
    const std::shared_ptr<const runtime::CompiledRuntime> runtime = state.current_runtime();
    auth::Credentials creds = auth::resolve_credentials(runtime, headers, state.managed, state.metrics.get());
    if (auto* refused = std::get_if<auth::AccessRefusal>(&creds)) co_return pipeline::render_access_refusal(*refused);
    const auth::KeyIdentity* identity = auth::caller_key(creds);
    if (!identity) co_return mcp_error(401, "mcp_key_required", "MCP proxy requires a virtual key");
    // Both ids are needed further on: the organisation is half of the server key, the user half of
    // the session key.
    if (identity->org_id.empty() || identity->user_id.empty())
        co_return mcp_error(403, "mcp_owner_required", "MCP proxy requires a user-owned database virtual key");

    // Because the organisation is part of the key, another organisation's slug gets the same 404
    // as one that does not exist.
    auto server_it = runtime->mcp_servers.find(std::make_pair(identity->org_id, server));
    if (server_it == runtime->mcp_servers.end())
        co_return mcp_error(404, "mcp_server_not_found", "MCP server was not found for this organization");
    const core::config::McpServerConfig& mcp = server_it->second;
    if (mcp.transport != "sse" && mcp.transport != "streamable_http") {
        co_return mcp_error(400, "mcp_transport_unsupported",
                            "MCP server '" + mcp.slug + "' uses transport '" + mcp.transport +
                                "', which is not available on the HTTP proxy path");
    }
    // Keyed by the server's id from the configuration, not by the slug the client sent.
    auto session_it = runtime->mcp_oauth_sessions.find(std::make_pair(mcp.id, identity->user_id));
    if (session_it == runtime->mcp_oauth_sessions.end()) {
        co_return mcp_error(403, "mcp_session_unauthorized",
                            "no live MCP OAuth session authorizes this user and server");
    }
    const core::config::McpOAuthSessionConfig& session = session_it->second;
    // The expiry instant itself counts as expired: with an expiry of 12:00:00, a call at exactly
    // 12:00:00 is refused.
    if (!(auth::utc_now() < session.expires_at))
        co_return mcp_error(403, "mcp_session_expired", "MCP OAuth session has expired");
    // Every required scope must be in the session; extra session scopes do no harm, and an empty
    // requirement passes.
    for (const auto& scope : mcp.required_scopes) {
        if (std::find(session.scopes.begin(), session.scopes.end(), scope) == session.scopes.end())
            co_return mcp_error(403, "mcp_scope_denied", "MCP OAuth session does not cover the server's required scopes");
    }

    std::optional<std::string_view> path_view;
    if (path) path_view = *path;
    std::optional<std::string_view> query_view;
    if (query) query_view = *query;
    const std::optional<std::string> target = join_mcp_url(mcp.url, path_view, query_view);
    if (!target) co_return mcp_error(502, "mcp_server_invalid", "MCP server URL is invalid");

    const std::string failed = "MCP upstream request failed: ";
    // Checked before the request is built, with a message that does not quote the token.
    if (!header_value_ok(session.access_token)) {
        co_return mcp_error(502, "mcp_upstream_error",
                            failed + "upstream error: the access token is not a valid header value");
    }
    // An MCP server is not a provider, so a default provider config is passed to get a client from
    // the shared pool.
    auto client = proxy::client_for_proxy(*state.upstream_pool, core::config::ProviderConfig{}, std::nullopt);
    if (!client) co_return mcp_error(502, "mcp_upstream_error", failed + client.error().display());
    net::HttpRequest request = build_upstream_request(method, *target, headers, session.access_token, std::move(body));
    // The deadline wraps the request call only; the chunks McpBody pulls later are read outside
    // this await.
    auto answered = co_await proxy::with_upstream_deadline(client->request(std::move(request)), *state.upstream_pool);
    // Only a failure to get any answer becomes a 502 here. An error status sent by the MCP server
    // is relayed as it came.
    if (!answered) co_return mcp_error(502, "mcp_upstream_error", failed + answered.error().display());
    co_return build_mcp_response(std::move(*answered));
}

namespace {

asio::awaitable<http::Response> handle_mcp(const state::GatewayState& state, http::Request& req, bool with_path) {
    std::string server(req.param("server").value_or(""));
    std::optional<std::string> path;
    if (with_path) path = std::string(req.param("path").value_or(""));
    std::optional<std::string> query;
    if (auto q = req.query()) query = std::string(*q);
    // The body is read in full before authentication, so a body error is answered ahead of any key
    // or session error.
    http::BodyResult body = co_await req.read_body();
    if (!body) co_return http::body_error_response(body.error());
    co_return co_await proxy_mcp_request(state, std::move(server), std::move(path), std::string(req.method_name()),
                                         std::move(query), req.headers(), body.bytes());
}

}  // namespace

asio::awaitable<http::Response> handle_mcp_base(const state::GatewayState& state, http::Request& req) {
    return handle_mcp(state, req, false);
}

asio::awaitable<http::Response> handle_mcp_path(const state::GatewayState& state, http::Request& req) {
    return handle_mcp(state, req, true);
}

}  // namespace zarvex::gateway::mcp
