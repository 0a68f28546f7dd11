#pragma once
// One HTTP request as a handler sees it: the head as received, the path parameters of the
// matched route, and a body that is read on demand, whole, into one shared buffer.

#include <any>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>

#include "net/http/fields.hpp"

namespace zarvex::net::http {

namespace beast_http = boost::beast::http;
using Verb = beast_http::verb;

// The whole request body: immutable and shared, so it can be handed on without copies.
using BodyBytes = std::shared_ptr<const std::string>;

struct BodyError {
    enum class Kind {
        TooLarge,  // longer than the limit (announced or counted)
        Broken,    // the client broke off or sent a malformed body
    };
    Kind kind;
    std::string message;  // description of the failure
};

class BodyResult {
public:
    BodyResult(BodyBytes bytes) : bytes_(std::move(bytes)) {}
    BodyResult(BodyError error) : error_(std::move(error)) {}
    bool ok() const { return bytes_ != nullptr; }
    explicit operator bool() const { return ok(); }
    const BodyBytes& bytes() const { return bytes_; }
    const std::string& operator*() const { return *bytes_; }
    const BodyError& error() const { return *error_; }

private:
    BodyBytes bytes_;
    std::optional<BodyError> error_;
};

namespace detail {
// Implemented by the connection that owns the request.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual boost::asio::awaitable<BodyResult> read_body(std::size_t limit) = 0;
    // The body at once, when all of it is already at hand; none (and nothing consumed)
    // when it must be waited for.
    virtual std::optional<BodyResult> read_body_now(std::size_t) { return std::nullopt; }
};
}  // namespace detail

// The default request-body limit of the server: 2 MiB.
inline constexpr std::size_t default_body_limit = 2 * 1024 * 1024;

class Request {
public:
    Request() = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    Request(Request&&) = default;
    Request& operator=(Request&&) = default;

    Verb method() const { return method_; }
    // The method's name as sent (extension methods included).
    std::string_view method_name() const {
        if (method_name_.empty() && method_ != Verb::unknown) {
            const auto name = beast_http::to_string(method_);
            return {name.data(), name.size()};
        }
        return method_name_;
    }
    // 11 for HTTP/1.1, 10 for HTTP/1.0, 20 for HTTP/2.
    unsigned version() const { return version_; }
    // The request target as the client sent it (path and query).
    std::string_view target() const { return target_; }
    // The path part of the target, still percent-encoded ("/" when the target has none).
    std::string_view path() const {
        if (path_len_ == 0) return "/";
        return std::string_view(target_).substr(path_begin_, path_len_);
    }
    // The raw query after "?" (still encoded); nothing when the target has no "?".
    std::optional<std::string_view> query() const {
        if (!query_begin_) return std::nullopt;
        return std::string_view(target_).substr(*query_begin_);
    }

    // Header map with every name and value as received (repeated headers kept). Values
    // are the raw bytes of the header line, so visible-ASCII checks see what was sent.
    const Fields& headers() const { return *headers_; }
    Fields& headers() { return *headers_; }
    // The first value of a header, if any.
    std::optional<std::string_view> header(std::string_view name) const;
    std::optional<std::string_view> header(beast_http::field name) const;

    // Path parameters of the matched route, percent-decoded.
    std::optional<std::string_view> param(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& params() const { return params_; }
    // The pattern of the route that matched ("/v1/responses/{response_id}"); empty when
    // the request went to a fallback.
    std::string_view route_pattern() const { return route_pattern_; }

    boost::asio::ip::tcp::endpoint remote_endpoint() const { return remote_; }

    // The body limit that `read_body()` applies; set by a layer (see `body_limit`).
    void set_body_limit(std::size_t limit) { body_limit_ = limit; }

    // Reads the whole body once (later calls return the same buffer or error). A body
    // announced or counted longer than the limit gives TooLarge.
    boost::asio::awaitable<BodyResult> read_body() { return read_body(body_limit_); }
    boost::asio::awaitable<BodyResult> read_body(std::size_t limit);
    // The same without waiting, when the whole body arrived with the head (the usual case
    // for a small body): none when it must be read with `read_body`.
    std::optional<BodyResult> read_body_now();

    // True when the connection can be taken over after the answer (HTTP/1 upgrades; never
    // for an HTTP/2 stream).
    bool upgradable() const { return upgradable_; }

    // Typed values attached by layers (a request id, a span) for later layers and handlers.
    template <class T>
    void set_extension(T value) {
        for (auto& [type, v] : extensions_) {
            if (type == std::type_index(typeid(T))) {
                v = std::move(value);
                return;
            }
        }
        extensions_.emplace_back(std::type_index(typeid(T)), std::any(std::move(value)));
    }
    template <class T>
    const T* extension() const {
        for (auto& [type, v] : extensions_) {
            if (type == std::type_index(typeid(T))) return std::any_cast<T>(&v);
        }
        return nullptr;
    }
    // The same, for a handler that works on the value (a span scope on the request context).
    template <class T>
    T* extension() {
        return const_cast<T*>(static_cast<const Request&>(*this).extension<T>());
    }

    // Used by the server and by tests that build requests by hand.
    struct Head {
        Verb method = Verb::get;
        std::string method_name = "GET";  // empty for a known method: then its code's name
        unsigned version = 11;
        std::string target = "/";
    };
    static Request make(Head head, Fields* headers, detail::BodySource* body, boost::asio::ip::tcp::endpoint remote,
                        bool upgradable);
    // The same for a known method (named by its code), with no head to build first.
    static Request make(Verb method, unsigned version, std::string&& target, Fields* headers, detail::BodySource* body,
                        const boost::asio::ip::tcp::endpoint& remote, bool upgradable);
    void set_route(std::string_view pattern, std::vector<std::pair<std::string, std::string>> params) {
        route_pattern_ = pattern;
        params_ = std::move(params);
    }
    // Gives the target's storage back to the server at the end of the exchange, which
    // reuses it for the next request on the connection.
    std::string release_target() { return std::move(target_); }

private:
    Verb method_ = Verb::get;
    std::string method_name_;
    unsigned version_ = 11;
    std::string target_;
    std::size_t path_begin_ = 0;
    std::size_t path_len_ = 0;
    std::optional<std::size_t> query_begin_;
    Fields* headers_ = nullptr;
    std::unique_ptr<Fields> own_headers_;
    detail::BodySource* body_source_ = nullptr;
    std::optional<BodyResult> body_cache_;
    std::size_t body_limit_ = default_body_limit;
    std::vector<std::pair<std::string, std::string>> params_;
    std::string_view route_pattern_;
    boost::asio::ip::tcp::endpoint remote_;
    bool upgradable_ = false;
    boost::container::small_vector<std::pair<std::type_index, std::any>, 1> extensions_;  // one with no allocation
};

}  // namespace zarvex::net::http
