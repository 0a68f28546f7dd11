#pragma once
// Routes requests by path pattern and method. Patterns are made of literal segments,
// `{name}` segments (one non-empty segment, percent-decoded) and a final `{*name}` that
// takes the non-empty rest of the path, slashes included. Matching is exact: no
// trailing-slash redirect, no case folding; a literal segment beats a parameter, which
// beats a catch-all.
//
// Layers are plain functions from a handler to a handler. `layer` wraps every route
// registered so far and the current fallback; `route_layer` wraps the routes only. A
// layer applied later wraps those applied before it. A route's layers wrap its method
// dispatch, so they also see the 405 answer.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/http/request.hpp"
#include "net/http/response.hpp"

namespace zarvex::net::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
using Layer = std::function<Handler(Handler)>;

// A layer from a function that gets the request and the rest of the chain.
using LayerFn = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;
Layer make_layer(LayerFn fn);

// Sets the request-body limit that `Request::read_body()` applies behind it.
Layer body_limit(std::size_t bytes);

// Methods of a route. GET also answers HEAD (the GET handler runs; the body is not sent)
// unless HEAD has a handler of its own.
class MethodRouter {
public:
    MethodRouter& on(Verb method, Handler h);
    MethodRouter& on(std::string_view method_name, Handler h);
    MethodRouter& get(Handler h) { return on(Verb::get, std::move(h)); }
    MethodRouter& post(Handler h) { return on(Verb::post, std::move(h)); }
    MethodRouter& del(Handler h) { return on(Verb::delete_, std::move(h)); }
    // Every method, extension methods included; such a route never answers 405.
    MethodRouter& any(Handler h);

    // The value of "Allow" on a 405: the methods in registration order, HEAD right after
    // GET, joined by "," without spaces.
    std::string allow() const;
    // One handler doing the method dispatch.
    Handler build() const;

private:
    friend class Router;
    void merge(MethodRouter&& other, std::string_view pattern);
    std::vector<std::pair<std::string, Handler>> methods_;
    Handler any_;
};

class Router {
public:
    Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;
    ~Router();

    // Registers methods for a pattern; a pattern given again adds methods to its route.
    // A method registered twice for one pattern, or a malformed pattern, throws
    // std::invalid_argument (a programming error found at start-up).
    Router& route(std::string_view pattern, MethodRouter methods);
    Router& get(std::string_view pattern, Handler h) { return route(pattern, MethodRouter().get(std::move(h))); }
    Router& post(std::string_view pattern, Handler h) { return route(pattern, MethodRouter().post(std::move(h))); }
    Router& any(std::string_view pattern, Handler h) { return route(pattern, MethodRouter().any(std::move(h))); }

    // Adds the routes of another router, each keeping the layers it carries; this
    // router's fallback stays.
    Router& merge(Router other);

    Router& layer(const Layer& l);
    Router& route_layer(const Layer& l);
    // Answers requests whose path matches no route (default: 404 with an empty body).
    // Attached as is: layers applied earlier do not wrap it.
    Router& fallback(Handler h);

    // Dispatches one request: sets its route pattern and parameters and runs the route's
    // chain, or the fallback.
    boost::asio::awaitable<Response> handle(Request& req) const;

    // The pattern of the route a path goes to (empty for the fallback), found as `handle`
    // finds it; with `walk`, by the walk over the route tree alone, which `handle` skips for a
    // path that is exactly a pattern of literal segments.
    std::string_view pattern_for(std::string_view path, bool walk = false) const;

    // Freezes the layer chains (done by the server; `handle` does it on first use).
    void build() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Percent-decodes a path or parameter ("+" stays "+"); an invalid escape is kept as is.
std::string percent_decode(std::string_view in);

}  // namespace zarvex::net::http
