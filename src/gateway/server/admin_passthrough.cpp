/*
 * Forwards requests below /admin/ to a configured base URL and relays the buffered answer.
 * build_admin_router creates one shared state, holding client and base URL, which the route's
 * handler hands to proxy_admin_request. That coroutine reads the caller's body, builds the
 * outgoing request and races exchange against a timer. A failed body read, a failed exchange or a
 * timeout becomes a JSON error, whereas an error status received from the other side is relayed as
 * an ordinary answer.
 */
#include "gateway/server/admin_passthrough.hpp"

#include <array>
#include <chrono>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json/writer.hpp"
#include "net/http_client/url.hpp"

namespace zarvex::gateway::server {

namespace http = net::http;
namespace asio = boost::asio;

namespace {

// Covers the outgoing exchange up to its last body byte, but not the reading of the caller's body,
// which is over before the timer starts. The text in timed_out repeats the number, so change both
// together.
constexpr auto kExchangeLimit = std::chrono::seconds(30);
constexpr std::array<std::string_view, 2> kForwarded = {"authorization", "content-type"};

// Tab or visible ASCII only (an empty value passes).
bool visible_text(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

net::HttpClientError timed_out() {
    net::HttpClientError e;
    e.kind = net::HttpClientError::Kind::ResponseTimeout;
    e.message = "the exchange did not finish within 30s";
    return e;
}

// Owns its strings, so it stays valid after the client's response object has gone with the
// exchange frame.
struct Relayed {
    unsigned status = 0;
    std::string content_type;
    std::string body;
};

// The exchange up to the last byte of the answer.
asio::awaitable<net::HttpResult<Relayed>> exchange(net::HttpClient client, net::HttpRequest request) {
    auto answered = co_await client.request(std::move(request));
    if (!answered) co_return std::move(answered).error();
    Relayed out;
    out.status = answered->status();
    auto ct = answered->headers().find(boost::beast::http::field::content_type);
    // A missing content type, or one with control or non-ASCII bytes, is replaced by
    // application/json instead of failing the exchange.
    const bool usable = ct != answered->headers().end() &&
                        visible_text(std::string_view(ct->value().data(), ct->value().size()));
    out.content_type = usable ? std::string(ct->value()) : std::string("application/json");
    // Nothing has been sent to the caller yet, so a body that breaks off here can still become a
    // clean 502, even if the head said 200.
    auto body = co_await answered->read_all();
    if (!body) co_return std::move(body).error();
    out.body = std::move(*body);
    co_return out;
}

net::HttpClient make_client() {
    net::HttpClientOptions options;
    options.redirects.follow = false;  // the caller's credentials go to the control plane only
    auto built = net::HttpClient::create(options);
    // If the options above are refused, defaults are tried; a second failure throws runtime_error,
    // which run_gateway turns into a configuration error at startup.
    if (built) return std::move(*built);
    auto fallback = net::HttpClient::create(net::HttpClientOptions{});
    if (!fallback) throw std::runtime_error("cannot build the admin pass-through client: " + fallback.error().display());
    return std::move(*fallback);
}

}  // namespace

std::string admin_target_url(const std::string& base_url, std::string_view path, std::optional<std::string_view> query) {
    std::string url = base_url + "/api/v1/" + net::contained_relative_path(path);
    // A query that is present but empty still adds the '?'. With base "cp" and query "page=2" the
    // result is "cp/api/v1/", the contained path, then "?page=2".
    if (query) {
        url += '?';
        url.append(*query);
    }
    return url;
}

http::Response render_admin_error(http::Status status, std::string_view message) {
    core::json::TextWriter w;
    w.begin_object().key("error").begin_object();
    w.key("message").string(message);
    w.end_object().end_object();
    return http::Response::json(status, std::move(w).text());
}

http::Response render_unreachable_error(const net::HttpClientError& error) {
    return render_admin_error(http::Status::bad_gateway, "control plane unreachable: " + error.message);
}

http::Response render_body_error(const http::BodyError& error) {
    if (error.kind == http::BodyError::Kind::TooLarge)
        return render_admin_error(http::Status::payload_too_large, "request body too large");
    return render_admin_error(http::Status::bad_request, "request body could not be read");
}

asio::awaitable<http::Response> proxy_admin_request(std::shared_ptr<const AdminProxyState> state, http::Request& req) {
    using namespace asio::experimental::awaitable_operators;
    // Read first, so a body that is too large or unreadable is answered without contacting the
    // control plane.
    http::BodyResult body = co_await req.read_body();
    if (!body) co_return render_body_error(body.error());

    net::HttpRequest request;
    request.method = std::string(req.method_name());
    request.url = admin_target_url(state->base_url, req.param("path").value_or(""), req.query());
    request.body = body.bytes();
    // Repeated per request because the fallback client of make_client is built without the
    // redirect option.
    request.follow_redirects = false;
    for (std::string_view name : kForwarded) {
        auto value = req.header(name);
        // A header value that fails the check is left out and the request still goes on without
        // it.
        if (value && visible_text(*value)) request.headers.emplace_back(std::string(name), std::string(*value));
    }

    asio::steady_timer limit(co_await asio::this_coro::executor);
    limit.expires_after(kExchangeLimit);
    // Whichever side finishes first cancels the other: index 0 is the exchange, index 1 the timer.
    // as_tuple delivers the timer's error code as a value, not as an exception.
    auto done = co_await (exchange(state->http_client, std::move(request)) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (done.index() == 1) co_return render_unreachable_error(timed_out());
    auto& relayed = std::get<0>(done);
    if (!relayed) co_return render_unreachable_error(relayed.error());
    // The number is passed on unchanged, so a 302 reaches the caller as 302, though without its
    // location header, since only type and body are copied.
    http::Response answer = http::Response::bytes(static_cast<http::Status>(relayed->status), std::move(relayed->body));
    answer.set_header("content-type", relayed->content_type);
    co_return answer;
}

http::Router build_admin_router(const std::string& admin_url) {
    // admin_target_url adds its own leading slash, so "cp//" must become "cp" here to avoid "cp//"
    // + "/api/v1/".
    std::string base = admin_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto state = std::make_shared<const AdminProxyState>(AdminProxyState{make_client(), std::move(base)});
    http::Router router;
    // The lambda's copy of the pointer, passed by value into the coroutine, keeps client and base
    // URL alive while a request is suspended; req is a reference and must outlive the coroutine.
    router.any("/admin/{*path}", [state](http::Request& req) { return proxy_admin_request(state, req); });
    return router;
}

}  // namespace zarvex::gateway::server
