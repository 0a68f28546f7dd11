/*
 * Builds a request from a parsed head and answers lookups on its headers, parameters and body. The
 * target is kept whole, with path and query recorded as offsets into it. The two body readers
 * share one cache, so whichever obtains a result first settles it for both.
 */
#include "net/http/request.hpp"

namespace zarvex::net::http {

namespace {
std::optional<std::string_view> first(const Fields& f, auto name) {
    auto it = f.find(name);
    if (it == f.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}
}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const { return first(*headers_, name); }
std::optional<std::string_view> Request::header(beast_http::field name) const { return first(*headers_, name); }

std::optional<std::string_view> Request::param(std::string_view name) const {
    for (auto& [k, v] : params_) {
        if (k == name) return std::string_view(v);
    }
    return std::nullopt;
}

// Gives nothing when the source has no result to hand over yet; the cache then stays empty, and a
// later call or `read_body` asks again.
std::optional<BodyResult> Request::read_body_now() {
    if (!body_cache_) {
        if (!body_source_) {
            body_cache_.emplace(std::make_shared<const std::string>());
        } else if (auto now = body_source_->read_body_now(body_limit_)) {
            body_cache_.emplace(std::move(*now));
        } else {
            return std::nullopt;
        }
    }
    return *body_cache_;
}

boost::asio::awaitable<BodyResult> Request::read_body(std::size_t limit) {
    if (!body_cache_) {
        if (body_source_) {
            // The limit counts only for the read that fills the cache; later calls get the cached
            // result whatever limit they pass.
            body_cache_.emplace(co_await body_source_->read_body(limit));
        } else {
            body_cache_.emplace(std::make_shared<const std::string>());
        }
    }
    co_return *body_cache_;
}

Request Request::make(Head head, Fields* headers, detail::BodySource* body, boost::asio::ip::tcp::endpoint remote,
                      bool upgradable) {
    Request r = make(head.method, head.version, std::move(head.target), headers, body, remote, upgradable);
    r.method_name_ = std::move(head.method_name);
    return r;
}

Request Request::make(Verb method, unsigned version, std::string&& target, Fields* headers, detail::BodySource* body,
                      const boost::asio::ip::tcp::endpoint& remote, bool upgradable) {
    Request r;
    r.method_ = method;
    r.version_ = version;
    r.target_ = std::move(target);
    if (headers) {
        // Borrowed, not copied: the caller's fields must outlive the request.
        r.headers_ = headers;
    } else {
        // Held on the heap, so `headers_` stays valid when the request is moved.
        r.own_headers_ = std::make_unique<Fields>();
        r.headers_ = r.own_headers_.get();
    }
    r.body_source_ = body;
    r.remote_ = remote;
    r.upgradable_ = upgradable;

    std::string_view t = r.target_;
    std::size_t start = 0;
    // Absolute form ("http://host/path"): the path starts after the authority.
    if (t.starts_with("http://") || t.starts_with("https://")) {
        std::size_t auth = t.find("://") + 3;
        std::size_t slash = t.find_first_of("/?", auth);
        start = slash == std::string_view::npos ? t.size() : slash;
    }
    std::size_t q = t.find('?', start);
    std::size_t path_end = q == std::string_view::npos ? t.size() : q;
    r.path_begin_ = start;
    r.path_len_ = path_end - start;
    if (q != std::string_view::npos) r.query_begin_ = q + 1;
    return r;
}

}  // namespace zarvex::net::http
