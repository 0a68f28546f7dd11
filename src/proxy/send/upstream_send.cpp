#include "proxy/send/upstream_send.hpp"

#include <chrono>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/config/base_url.hpp"
#include "net/async/ready.hpp"
#include "net/async/worker_local.hpp"
#include "proxy/translation/protocol.hpp"
#include "proxy/upstream/egress.hpp"
#include "proxy/upstream/provider_wire.hpp"

namespace zarvex::proxy {

namespace asio = boost::asio;
using asio::awaitable;
using core::CoreError;
using core::config::ProviderConfig;
using core::config::ProviderKind;
using Kind = net::HttpClientError::Kind;

namespace {

constexpr core::ErrorCode kTimeoutCode{"upstream_timeout", ""};
constexpr core::ErrorCode kConnectCode{"upstream_connect", ""};
constexpr core::ErrorCode kCancelledCode{"upstream_cancelled", ""};

// The send error of a client failure, its kind kept in the error's code.
CoreError upstream_error(net::HttpClientError e) {
    CoreError out = CoreError::upstream(std::move(e.message));
    switch (e.kind) {
        case Kind::Connect: return std::move(out).with_code(kConnectCode);
        case Kind::ConnectTimeout:
        case Kind::ResponseTimeout: return std::move(out).with_code(kTimeoutCode);
        case Kind::Cancelled: return std::move(out).with_code(kCancelledCode);
        default: return out;
    }
}

std::optional<CoreError> missing_key(const ProviderConfig& provider, bool raw) {
    const char* what = nullptr;
    if (provider.kind == ProviderKind::ollama_cloud) what = "ollama_cloud";
    else if (raw) return std::nullopt;
    else if (provider.kind == ProviderKind::openrouter) what = "openrouter";
    else if (provider_wire(provider.kind).key_required) what = "hosted";
    if (!what) return std::nullopt;
    return CoreError::config(fmt::format("{} provider '{}' requires a resolved api key", what, provider.name));
}

// The deadline of one attempt, or none (0, or too far ahead to represent).
std::optional<std::chrono::steady_clock::duration> deadline_of(std::uint64_t secs) {
    if (secs == 0) return std::nullopt;
    using namespace std::chrono;
    const auto room = duration_cast<seconds>(steady_clock::time_point::max() - steady_clock::now()).count();
    if (room <= 0 || secs >= static_cast<std::uint64_t>(room)) return std::nullopt;
    return duration_cast<steady_clock::duration>(seconds(secs));
}

net::HttpClientError timeout_error(std::uint64_t secs) {
    net::HttpClientError e;
    e.kind = Kind::ResponseTimeout;
    e.message = fmt::format("upstream request timed out after {}s", secs);
    return e;
}

struct ClientUrl {
    std::uint64_t client = 0;
    std::string url;
};
// A worker sends to the same few URLs request after request, so each worker keeps the last
// ones it prepared and the URL is parsed, checked and keyed once.
struct PreparedUrls : net::WorkerCache<ClientUrl, std::shared_ptr<const net::PreparedUrl>, 8> {};

// The prepared form of an upstream URL. A URL that cannot be prepared is left to the request,
// which refuses it.
std::shared_ptr<const net::PreparedUrl> prepared_url(const net::HttpClient& client, const std::string& url) {
    auto& urls = net::worker_local<PreparedUrls>();
    const std::uint64_t id = client.id();
    if (const auto* kept = urls.find([&](const ClientUrl& k) { return k.client == id && k.url == url; })) return *kept;
    auto prepared = client.prepare(url);
    if (!prepared) return nullptr;
    return urls.keep(ClientUrl{id, url}, std::move(*prepared));
}

// A dialect URL not yet joined: the provider's base and the path `join_base_url` joins to it,
// which is the upstream dialect's own (`upstream_path`) unless the dialect is Other.
struct UrlParts {
    ProviderKind kind;
    translation::WireProtocol upstream;
    std::string_view base;
    std::string_view path;
    std::string join() const { return core::config::join_base_url(kind, base, path); }
};

struct ClientParts {
    std::uint64_t client = 0;
    ProviderKind kind{};
    translation::WireProtocol upstream{};
    std::string base;
    std::string path;
};
// The same few providers and paths request after request: each worker keeps the prepared
// URL of each, so the URL is neither joined nor compared per request.
struct PreparedParts : net::WorkerCache<ClientParts, std::shared_ptr<const net::PreparedUrl>, 8> {};

// The prepared form of a dialect URL; `url` is set to the joined URL when it is made here.
std::shared_ptr<const net::PreparedUrl> prepared_parts(const net::HttpClient& client, const UrlParts& parts,
                                                       std::string& url) {
    auto& kept_urls = net::worker_local<PreparedParts>();
    const std::uint64_t id = client.id();
    // The path is compared only where the dialect does not fix it.
    const bool own_path = parts.upstream == translation::WireProtocol::Other ||
                          parts.upstream == translation::WireProtocol::GenerateContent;
    const auto same = [&](const ClientParts& k) {
        return k.client == id && k.kind == parts.kind && k.upstream == parts.upstream &&
               (!own_path || k.path == parts.path) && k.base == parts.base;
    };
    if (const auto* kept = kept_urls.find(same)) return *kept;
    url = parts.join();
    auto prepared = client.prepare(url);
    if (!prepared) return nullptr;
    return kept_urls.keep(ClientParts{id, parts.kind, parts.upstream, std::string(parts.base), std::string(parts.path)},
                          std::move(*prepared));
}

// One attempt of a send, set up here and sent on this thread's pool of the client (one
// coroutine level fewer per send than the client's own `request`). The client's
// response-head deadline carries `request_secs` (the stream's expiry, re-armed per read),
// far cheaper than racing a second task against the exchange. A new connection is bounded
// by the connect timeout before it.
// `parts`, when given, is the request's URL, not yet joined.
void prepare_attempt(const net::HttpClient& client, net::HttpRequest& request, std::uint64_t secs,
                     const UrlParts* parts = nullptr) {
    // No clock reading here: the client leaves out a bound too far ahead from when it sends.
    using namespace std::chrono;
    if (secs != 0 && secs < static_cast<std::uint64_t>(duration_cast<seconds>(steady_clock::duration::max()).count()))
        request.response_head_timeout = duration_cast<milliseconds>(seconds(secs));
    if (!request.prepared) {
        request.prepared = parts ? prepared_parts(client, *parts, request.url) : prepared_url(client, request.url);
    }
}

// The attempt's outcome, an expired head deadline given the send's own text.
net::HttpResult<net::HttpResponse> attempt_result(net::HttpResult<net::HttpResponse> r, std::uint64_t secs) {
    if (!r && deadline_of(secs) && r.error().kind == Kind::ResponseTimeout) r = timeout_error(secs);
    return r;
}

// The send's result of a direct attempt's outcome: an answer as it is, a failure as the send
// words it.
UpstreamResult send_result(net::HttpResult<net::HttpResponse>&& r, std::uint64_t secs) {
    if (r) return std::move(*r);
    return upstream_error(attempt_result(std::move(r), secs).error());
}

// What a send that outlives its caller's call keeps alive: the pool and provider it uses.
struct SendOwners {
    std::shared_ptr<UpstreamClientPool> pool;
    std::shared_ptr<const ProviderConfig> provider;
};

// One exchange under the deadline; the expiry is a ResponseTimeout with the send's text.
awaitable<net::HttpResult<net::HttpResponse>> await_head(awaitable<net::HttpResult<net::HttpResponse>> exchange,
                                                         std::uint64_t secs) {
    using namespace asio::experimental::awaitable_operators;
    const auto deadline = deadline_of(secs);
    if (!deadline) {
        auto r = co_await std::move(exchange);
        co_return r;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(*deadline);
    // The timer completes without throwing when the exchange wins and cancels it: an
    // exception per request would cost more than the whole race.
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto race = std::move(exchange) || std::move(wait);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    if (std::get<0>(std::get<1>(outcome))) {  // the timer was cancelled: so was the send
        net::HttpClientError e;
        e.kind = Kind::Cancelled;
        e.message = "request cancelled";
        co_return e;
    }
    co_return timeout_error(secs);
}

}  // namespace

awaitable<UpstreamResult> with_upstream_deadline(awaitable<net::HttpResult<net::HttpResponse>> exchange,
                                                 const UpstreamClientPool& pool) {
    auto r = co_await await_head(std::move(exchange), pool.request_secs());
    if (!r) co_return upstream_error(std::move(r).error());
    co_return std::move(*r);
}

namespace {

// One attempt on `client`, started: its exchange, awaited by the caller.
awaitable<net::HttpResult<net::HttpResponse>> start_attempt(const net::HttpClient& client, net::HttpRequest& request,
                                                            std::uint64_t secs, const asio::any_io_executor& executor) {
    prepare_attempt(client, request, secs);
    return client.handle(executor).request(std::move(request));
}

// The send of a provider without egress members, straight through its client. The setting
// up lives in plain functions, so that this frame stays within the size Asio recycles.
awaitable<UpstreamResult> direct_send(net::HttpClient client, net::HttpRequest request, std::uint64_t secs) {
    co_return send_result(co_await start_attempt(client, request, secs, co_await asio::this_coro::executor), secs);
}

// The send of a provider without egress members, its exchange started at the call: the
// caller awaits the exchange's own frame, which makes the send's result.
awaitable<UpstreamResult> start_send(const net::HttpClient& client, net::HttpRequest& request, std::uint64_t secs,
                                     const asio::any_io_executor& executor, const UrlParts* parts) {
    prepare_attempt(client, request, secs, parts);
    return client.request(executor, std::move(request), &send_result, secs);
}

// The send through the provider's egress members, in the plan's order.
awaitable<UpstreamResult> member_send(UpstreamClientPool& pool, const ProviderConfig& provider, net::HttpRequest request,
                                      std::vector<EgressProxyMember> members, SendOwners) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const EgressPlan plan = plan_egress_attempts(pool, provider.name, members);
    const std::uint64_t secs = pool.request_secs();
    bool attempted = false;
    std::optional<CoreError> last_error;
    for (const auto& member : plan.order) {
        if (should_skip_member(pool.find_member_state(provider.name, member.label).get(), plan.now_ms,
                               plan.any_available)) {
            continue;
        }
        auto state = pool.member_state(provider.name, member.label);
        auto client = client_for_proxy(pool, provider, member.url);
        if (!client) co_return std::move(client).error();
        attempted = true;
        net::HttpRequest copy = request;
        auto r = attempt_result(co_await start_attempt(*client, copy, secs, executor), secs);
        if (r) {
            record_member_success(*state);
            co_return std::move(*r);
        }
        net::HttpClientError e = std::move(r).error();
        if (e.kind == Kind::Cancelled) co_return upstream_error(std::move(e));  // no bookkeeping
        record_member_failure(*state, plan.now_ms);
        const bool next = e.is_connect() || e.is_timeout();
        last_error = upstream_error(std::move(e));
        if (!next) co_return std::move(*last_error);
    }
    // Nothing reached the provider, which a caller may treat as it treats a connect failure.
    if (!attempted) co_return CoreError::upstream("all egress proxies are quarantined").with_code(kConnectCode);
    co_return std::move(*last_error);
}

// Not a coroutine itself: the request is checked and the way it goes picked at the call.
// A send through egress members, which refers to the pool and the provider after each
// attempt, keeps them through `owned_pool` (copied) and `owned_provider` (moved), when given;
// any other send is done with both when the call returns. `parts`, when given, is the request's URL, not yet joined:
// the usual client keeps its prepared form; any other way joins it first. A `content_type`
// of the request is a literal, sent without a check.
awaitable<UpstreamResult> egress_send(UpstreamClientPool& pool, const ProviderConfig& provider,
                                      net::HttpRequest&& request,
                                      const std::shared_ptr<UpstreamClientPool>* owned_pool,
                                      std::shared_ptr<const ProviderConfig>* owned_provider,
                                      const asio::any_io_executor* executor, const UrlParts* parts = nullptr) {
    // A header that cannot go out is the request's fault, not a member's: refuse it before
    // any attempt, so that no proxy is counted against for it.
    if (auto bad = check_request_headers(request)) {
        return net::ready(UpstreamResult(CoreError::upstream(std::move(*bad))));
    }
    request.headers_checked = true;
    // A provider without egress members (the usual one) has no list to resolve.
    if (!provider.egress_proxies.empty() || provider.egress_proxy) {
        if (parts) request.url = parts->join();
        parts = nullptr;
        auto members = resolve_egress_proxies(provider);
        if (!members) return net::ready(UpstreamResult(std::move(members).error()));
        if (!members->empty()) {
            SendOwners owners;
            if (owned_pool) owners.pool = *owned_pool;
            if (owned_provider) owners.provider = std::move(*owned_provider);
            return member_send(pool, provider, std::move(request), std::move(*members), std::move(owners));
        }
    }
    const std::uint64_t secs = pool.request_secs();
    // The exchange takes what it needs of the client at the call: the usual client is used
    // where the pool keeps it, not copied.
    if (executor) {
        if (const auto shared = shared_default_client(pool, provider)) {
            return start_send(*shared, request, secs, *executor, parts);
        }
    }
    if (parts) request.url = parts->join();
    auto client = client_for_proxy(pool, provider, std::nullopt);
    if (!client) return net::ready(UpstreamResult(std::move(client).error()));
    if (executor) return start_send(*client, request, secs, *executor, nullptr);
    return direct_send(std::move(*client), std::move(request), secs);
}

}  // namespace

awaitable<UpstreamResult> send_via_egress(UpstreamClientPool& pool, const ProviderConfig& provider,
                                          net::HttpRequest request) {
    return egress_send(pool, provider, std::move(request), nullptr, nullptr, nullptr);
}

// Neither send is a coroutine itself: the request is built at the call, and the send's own
// frame, which keeps the pool and the provider, is what the caller awaits.
awaitable<UpstreamResult> send_upstream(const std::shared_ptr<UpstreamClientPool>& owned_pool,
                                        UpstreamRequest&& request) {
    const ProviderConfig& provider = *request.provider;
    UpstreamClientPool& pool = *owned_pool;
    if (!request.api_key) {
        if (auto refused = missing_key(provider, false)) return net::ready(UpstreamResult(std::move(*refused)));
    }
    const translation::ProtocolRoute route =
        request.route ? *request.route : provider_route(request.endpoint_path, provider, request.upstream_model);
    // Loaded only when the caller lent none.
    std::shared_ptr<const core::config::ClientConfig> loaded_client;
    if (!request.client_config) loaded_client = pool.client_config();
    const core::config::ClientConfig& client_config = request.client_config ? *request.client_config : *loaded_client;
    const auto compat = pool.compatibility();

    static const telemetry::RequestContext kNoContext;
    telemetry::Span span;
    if (telemetry::spans_observed())
        span = telemetry::start_translate_request_span(request.context ? *request.context : kNoContext);
    // The dialect's URL is left unjoined: the send keeps it prepared. The body is handed on,
    // not shared once more.
    auto shaped = shape_upstream_request(provider, route, std::move(request.body), request.upstream_model,
                                         request.endpoint_path,
                                         *compat, *pool.model_defaults(),
                                         request.lent_body_facts ? request.lent_body_facts
                                         : request.body_facts    ? &*request.body_facts
                                                                 : nullptr,
                                         false);
    span.end();
    if (!shaped) return net::ready(UpstreamResult(std::move(shaped).error()));

    const RequestHeaderInputs in{provider, request.api_key, *compat, request.forwarded_headers, client_config};
    const UrlParts parts{provider.kind, route.upstream, provider.api_base, shaped->url_path};
    const bool joined = !shaped->url.empty();
    auto built = build_upstream_request(std::move(shaped->url), in, std::move(shaped->body));
    return egress_send(pool, provider, std::move(built), &owned_pool, &request.provider, request.executor,
                       joined ? nullptr : &parts);
}

awaitable<UpstreamResult> send_upstream_raw(const std::shared_ptr<UpstreamClientPool>& owned_pool,
                                            RawUpstreamRequest request) {
    const ProviderConfig& provider = *request.provider;
    UpstreamClientPool& pool = *owned_pool;
    if (!request.api_key) {
        if (auto refused = missing_key(provider, true)) return net::ready(UpstreamResult(std::move(*refused)));
    }
    const auto client_config = pool.client_config();
    const auto compat = pool.compatibility();
    const RequestHeaderInputs in{provider, request.api_key, *compat, request.forwarded_headers, *client_config};
    auto built = build_raw_upstream_request(
        core::config::join_base_url(provider.kind, provider.api_base, request.endpoint_path), in,
        request.content_type, std::move(request.body));
    return egress_send(pool, provider, std::move(built), &owned_pool, &request.provider, nullptr);
}

SendFailure send_failure(const CoreError& error) {
    if (error.kind() != CoreError::Kind::Upstream) return SendFailure::refused;
    const auto& code = error.code();
    if (!code) return SendFailure::exchange;
    if (code->code == kTimeoutCode.code) return SendFailure::timeout;
    if (code->code == kConnectCode.code) return SendFailure::connect;
    if (code->code == kCancelledCode.code) return SendFailure::cancelled;
    return SendFailure::exchange;
}

awaitable<core::Result<std::string>> read_upstream_body(net::HttpResponse& response, std::size_t limit) {
    auto r = co_await response.read_all(limit);
    if (!r) co_return upstream_error(std::move(r).error());
    co_return std::move(*r);
}

awaitable<core::Result<std::optional<std::string>>> next_upstream_chunk(net::HttpResponse& response) {
    auto r = co_await response.next_chunk();
    if (!r) co_return upstream_error(std::move(r).error());
    co_return std::move(*r);
}

}  // namespace zarvex::proxy
