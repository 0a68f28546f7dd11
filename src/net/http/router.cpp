/*
 * Turns route registrations into a handler lookup that runs once per request. Registration only
 * collects endpoints, each with a pattern, a method table and a list of layers; the build step
 * then composes each endpoint's handler chain and fills two indexes, a segment tree and a hash
 * table of purely literal patterns. A request tries the hash table first, then walks the tree, and
 * ends at the fallback when neither finds an endpoint. Both indexes hold raw pointers into the
 * endpoint list, so they are only good for the endpoints they were built from.
 */
#include "net/http/router.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "core/text/ascii.hpp"
#include "net/async/ready.hpp"

namespace zarvex::net::http {

// Decodes in a single pass, so output is never decoded again: "%41" gives 4 * 16 + 1 = 65, 'A',
// while "%2541" gives the text "%41". A '%' without two hex digits after it is copied through, so
// "100%" comes out unchanged.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%' && i + 2 < in.size()) {
            int hi = core::text::hex_value(in[i + 1]), lo = core::text::hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

// The layer may be applied to many routes, so each handler it makes gets its own copy of `fn`.
// `next` is passed by reference to the copy inside that handler, which therefore has to outlive
// the awaitable that `fn` returns.
Layer make_layer(LayerFn fn) {
    return [fn = std::move(fn)](Handler next) -> Handler {
        return [fn, next = std::move(next)](Request& req) { return fn(req, next); };
    };
}

Layer body_limit(std::size_t bytes) {
    return [bytes](Handler next) -> Handler {
        return [bytes, next = std::move(next)](Request& req) {
            // Set before `next` runs, because the body is read further down the chain.
            req.set_body_limit(bytes);
            return next(req);
        };
    };
}

// ---------------------------------------------------------------- MethodRouter

MethodRouter& MethodRouter::on(Verb method, Handler h) {
    return on(beast_http::to_string(method), std::move(h));
}

// Verbs and free-form names end up in this one list of strings, so a verb and its own spelling
// count as duplicates. The comparison is case-sensitive.
MethodRouter& MethodRouter::on(std::string_view method_name, Handler h) {
    for (auto& [m, _] : methods_) {
        if (m == method_name) throw std::invalid_argument("method registered twice: " + std::string(method_name));
    }
    methods_.emplace_back(std::string(method_name), std::move(h));
    return *this;
}

MethodRouter& MethodRouter::any(Handler h) {
    if (any_) throw std::invalid_argument("catch-all method handler registered twice");
    any_ = std::move(h);
    return *this;
}

// Moves the handlers over one by one, checking each name against what this table holds by then.
// `pattern` serves only the error text.
void MethodRouter::merge(MethodRouter&& other, std::string_view pattern) {
    for (auto& [m, h] : other.methods_) {
        for (auto& [mine, _] : methods_) {
            if (mine == m) throw std::invalid_argument("method " + m + " registered twice for " + std::string(pattern));
        }
        methods_.emplace_back(std::move(m), std::move(h));
    }
    if (other.any_) {
        if (any_) throw std::invalid_argument("catch-all method registered twice for " + std::string(pattern));
        any_ = std::move(other.any_);
    }
}

std::string MethodRouter::allow() const {
    bool has_head = false;
    // A separate pass, since HEAD may be registered after GET. GET then POST gives
    // "GET,HEAD,POST"; GET, POST, HEAD gives "GET,POST,HEAD", with HEAD listed once.
    for (auto& [m, _] : methods_) has_head = has_head || m == "HEAD";
    std::string out;
    for (auto& [m, _] : methods_) {
        if (!out.empty()) out += ',';
        out += m;
        if (m == "GET" && !has_head) out += ",HEAD";
    }
    return out;
}

// The returned handler owns copies of the table, so methods added later do not show up in it until
// it is built again. It is a plain function that passes on the chosen handler's awaitable, not a
// coroutine around it.
Handler MethodRouter::build() const {
    auto methods = methods_;
    Handler get_handler;
    bool has_head = false;
    for (auto& [m, h] : methods_) {
        if (m == "GET") get_handler = h;
        if (m == "HEAD") has_head = true;
    }
    if (has_head) get_handler = nullptr;
    return [methods = std::move(methods), get_handler = std::move(get_handler), any = any_,
            allow = allow()](Request& req) -> boost::asio::awaitable<Response> {
        std::string_view name = req.method_name();
        for (auto& [m, h] : methods) {
            if (m == name) return h(req);
        }
        // Comes after the exact names and before the catch-all: with GET and a catch-all
        // registered, HEAD goes to the GET handler.
        if (get_handler && name == "HEAD") return get_handler(req);
        if (any) return any(req);
        Response r(Status::method_not_allowed);
        r.set_header("allow", allow);
        return ready(std::move(r));
    };
}

// ---------------------------------------------------------------- Router

namespace {

// Held by unique_ptr, so its address stays the same when the endpoint list grows or another router
// takes it over. `methods` and `layers` are the source; `built` is derived from them.
struct Endpoint {
    std::string pattern;
    MethodRouter methods;
    std::vector<Layer> layers;
    Handler built;
};

// One position in the route tree, reached after some number of segments. `endpoint` is the route
// ending exactly here, while `catch_all` is a route that takes whatever follows. There is a single
// parameter child, so the routes passing through it must agree on its name.
struct Node {
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
    std::unique_ptr<Node> param;
    std::string param_name;
    Endpoint* catch_all = nullptr;
    std::string catch_name;
    Endpoint* endpoint = nullptr;
};

enum class SegKind { Literal, Param, CatchAll };
struct Segment {
    SegKind kind;
    std::string text;
};

// "/users/{id}/{*rest}" becomes Literal "users", Param "id", CatchAll "rest". Empty segments are
// kept as literals: "/" gives one empty literal, and "/a/" gives "a" and "", which makes it a
// different route from "/a". The result is never empty.
std::vector<Segment> parse_pattern(std::string_view pattern) {
    if (pattern.empty() || pattern[0] != '/') throw std::invalid_argument("route pattern must begin with '/': " + std::string(pattern));
    std::vector<Segment> out;
    std::size_t pos = 1;
    while (true) {
        std::size_t end = pattern.find('/', pos);
        std::string_view seg = pattern.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // Checked when a further segment turns up, even an empty one, so "/{*rest}/" is refused
        // too.
        if (!out.empty() && out.back().kind == SegKind::CatchAll) {
            throw std::invalid_argument("catch-all must be the last segment: " + std::string(pattern));
        }
        if (!seg.empty() && seg.front() == '{') {
            // The minimum of three characters rules out "{}" and keeps `inner[0]` valid below.
            if (seg.size() < 3 || seg.back() != '}') throw std::invalid_argument("malformed parameter in " + std::string(pattern));
            std::string_view inner = seg.substr(1, seg.size() - 2);
            if (inner[0] == '*') {
                if (inner.size() < 2) throw std::invalid_argument("unnamed catch-all in " + std::string(pattern));
                out.push_back({SegKind::CatchAll, std::string(inner.substr(1))});
            } else {
                out.push_back({SegKind::Param, std::string(inner)});
            }
        } else {
            // `ExactRoutes::is_literal` relies on this: a '{' anywhere in an accepted pattern
            // means it is not purely literal.
            if (seg.find_first_of("{}") != std::string_view::npos) {
                throw std::invalid_argument("braces inside a literal segment: " + std::string(pattern));
            }
            out.push_back({SegKind::Literal, std::string(seg)});
        }
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return out;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// `pos` is either at the '/' before the next segment or at the end of the path. Each level takes
// one segment and recurses; a null result sends the caller on to its next alternative. An empty
// path finds nothing, because no pattern ends at the root.
const Endpoint* match(const Node& node, std::string_view path, std::size_t pos, Params& params) {
    if (pos == path.size()) return node.endpoint;
    if (path[pos] != '/') return nullptr;
    std::size_t end = path.find('/', pos + 1);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos + 1, end - pos - 1);
    for (auto& [lit, child] : node.literals) {
        // Compared as it stands in the path, without decoding. Literals under one node are unique,
        // so the loop can stop at the first hit, but a dead end below it still falls through to
        // the parameter: with "/u/me/x" and "/u/{id}/y", the path "/u/me/y" matches the second
        // with id "me".
        if (lit == seg) {
            if (auto* ep = match(*child, path, end, params)) return ep;
            break;
        }
    }
    if (node.param && !seg.empty()) {
        // Decoding after the split means "%2F" puts a slash into the value without starting a new
        // segment.
        params.emplace_back(node.param_name, percent_decode(seg));
        if (auto* ep = match(*node.param, path, end, params)) return ep;
        // Undoes this level's entry, so a failed branch leaves `params` as it found it.
        params.pop_back();
    }
    // The rest must not be empty: "/files/" does not match "/files/{*p}", as `pos + 1` is then the
    // path's size.
    if (node.catch_all && pos + 1 < path.size()) {
        params.emplace_back(node.catch_name, percent_decode(path.substr(pos + 1)));
        return node.catch_all;
    }
    return nullptr;
}

// Where a path's hash puts it among `2^bits` slots: from its length and its first and last
// eight bytes, so that one multiply or two sets apart the paths of most route tables.
std::size_t path_slot(std::string_view path, unsigned bits) {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    const std::size_t n = path.size();
    // From 8 to 15 bytes the two words overlap; below 8 the head is zero-padded and the tail stays
    // 0. Long paths of equal length that differ only in the middle share a slot, and the probing
    // in `ExactRoutes` tells them apart.
    if (n >= 8) {
        std::memcpy(&head, path.data(), 8);
        std::memcpy(&tail, path.data() + n - 8, 8);
    } else {
        std::memcpy(&head, path.data(), n);
    }
    const std::uint64_t h = (head ^ (tail * 0x9E3779B97F4A7C15ULL) ^ n) * 0xFF51AFD7ED558CCDULL;
    // The top bits are used because the multiplication mixes those best; with 3 bits, `h >> 61`
    // gives 0 to 7. Zero bits is handled apart, since shifting a 64-bit value by 64 is undefined.
    return bits == 0 ? 0 : static_cast<std::size_t>(h >> (64 - bits));
}

// The routes whose patterns are literal segments only, by their whole path: a path that is
// exactly one of them goes to it, as the walk over the tree would take it there (a literal
// beats a parameter at every segment). Open addressing, at most half the slots used.
class ExactRoutes {
public:
    void build(const std::vector<std::unique_ptr<Endpoint>>& endpoints) {
        std::size_t count = 0;
        for (const auto& e : endpoints) count += is_literal(e->pattern) ? 1 : 0;
        // At least two slots, even without literal routes. Three literal routes need 6, so `bits_`
        // becomes 3 and the table has 8 slots. The empty slots left over are what ends the probing
        // in `find`.
        bits_ = 1;
        while ((std::size_t{1} << bits_) < 2 * count) ++bits_;
        slots_.assign(std::size_t{1} << bits_, nullptr);
        const std::size_t mask = slots_.size() - 1;
        for (const auto& e : endpoints) {
            if (!is_literal(e->pattern)) continue;
            std::size_t i = path_slot(e->pattern, bits_);
            while (slots_[i]) i = (i + 1) & mask;
            slots_[i] = e.get();
        }
    }
    // Needs `build` to have run, as the mask assumes a non-empty table. Probing stops at an equal
    // pattern or at the first empty slot, which proves the path absent.
    const Endpoint* find(std::string_view path) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = path_slot(path, bits_);; i = (i + 1) & mask) {
            const Endpoint* e = slots_[i];
            if (!e || e->pattern == path) return e;
        }
    }

private:
    static bool is_literal(std::string_view pattern) { return pattern.find('{') == std::string_view::npos; }
    std::vector<const Endpoint*> slots_;
    unsigned bits_ = 0;
};

}  // namespace

struct Router::Impl {
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    Handler fallback;
    std::vector<Layer> fallback_layers;
    // This and the mutable members below are derived data that the const `Router::build` fills in.
    mutable bool built = false;
    mutable Node root;
    mutable ExactRoutes exact;
    mutable Handler fallback_built;

    Endpoint* find(std::string_view pattern) {
        for (auto& e : endpoints) {
            if (e->pattern == pattern) return e.get();
        }
        return nullptr;
    }

    // Adds one endpoint to the tree, creating nodes as needed. Conflicts between different
    // patterns surface here, during the build, and not when the route is registered.
    void insert(Endpoint* ep) const {
        auto segs = parse_pattern(ep->pattern);
        Node* node = &root;
        for (auto& s : segs) {
            switch (s.kind) {
            case SegKind::Literal: {
                Node* next = nullptr;
                for (auto& [lit, child] : node->literals) {
                    if (lit == s.text) next = child.get();
                }
                if (!next) {
                    node->literals.emplace_back(s.text, std::make_unique<Node>());
                    next = node->literals.back().second.get();
                }
                node = next;
                break;
            }
            case SegKind::Param:
                if (!node->param) {
                    node->param = std::make_unique<Node>();
                    node->param_name = s.text;
                } else if (node->param_name != s.text) {
                    // "/u/{id}" and "/u/{name}/x" cannot coexist, because both pass through the
                    // same parameter node.
                    throw std::invalid_argument("conflicting parameter names in " + ep->pattern);
                }
                node = node->param.get();
                break;
            case SegKind::CatchAll:
                if (node->catch_all) throw std::invalid_argument("conflicting catch-all routes: " + ep->pattern);
                node->catch_all = ep;
                node->catch_name = s.text;
                return;
            }
        }
        if (node->endpoint) throw std::invalid_argument("route registered twice: " + ep->pattern);
        node->endpoint = ep;
    }
};

Router::Router() : impl_(std::make_unique<Impl>()) {
    impl_->fallback = [](Request&) { return ready(Response(Status::not_found)); };
}
// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// `Impl`.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

Router& Router::route(std::string_view pattern, MethodRouter methods) {
    parse_pattern(pattern);  // validates
    // Patterns are compared as text. Added methods join the existing endpoint and so share its
    // layers, which wrap the dispatch as a whole.
    if (Endpoint* ep = impl_->find(pattern)) {
        ep->methods.merge(std::move(methods), pattern);
        return *this;
    }
    auto ep = std::make_unique<Endpoint>();
    ep->pattern = std::string(pattern);
    ep->methods = std::move(methods);
    impl_->endpoints.push_back(std::move(ep));
    impl_->built = false;
    return *this;
}

Router& Router::merge(Router other) {
    for (auto& theirs : other.impl_->endpoints) {
        if (Endpoint* mine = impl_->find(theirs->pattern)) {
            // An endpoint has a single layer list around all its methods, so it could not keep the
            // layers of two routers apart.
            if (!mine->layers.empty() || !theirs->layers.empty()) {
                throw std::invalid_argument("merging layered routes with the same pattern: " + theirs->pattern);
            }
            mine->methods.merge(std::move(theirs->methods), theirs->pattern);
        } else {
            impl_->endpoints.push_back(std::move(theirs));
        }
    }
    impl_->built = false;
    return *this;
}

Router& Router::layer(const Layer& l) {
    // Layers are stored per endpoint, so a route registered after this call starts without them.
    for (auto& e : impl_->endpoints) e->layers.push_back(l);
    impl_->fallback_layers.push_back(l);
    impl_->built = false;
    return *this;
}

Router& Router::route_layer(const Layer& l) {
    for (auto& e : impl_->endpoints) e->layers.push_back(l);
    impl_->built = false;
    return *this;
}

Router& Router::fallback(Handler h) {
    impl_->fallback = std::move(h);
    impl_->fallback_layers.clear();
    impl_->built = false;
    return *this;
}

// Writes shared state without a lock, so it has to finish before several threads use the router;
// `Server` calls it in its constructor. `built` is set last, so a build that throws is started
// over by the next call.
void Router::build() const {
    if (impl_->built) return;
    // Starts from an empty tree, since `insert` would report the routes of an earlier build as
    // conflicts.
    impl_->root = Node{};
    for (auto& e : impl_->endpoints) {
        Handler h = e->methods.build();
        // The first layer added ends up innermost: layers A, B give B(A(dispatch)), and a request
        // passes B before A.
        for (auto& l : e->layers) h = l(std::move(h));
        e->built = std::move(h);
        impl_->insert(e.get());
    }
    impl_->exact.build(impl_->endpoints);
    // Works on a copy, so a later rebuild wraps the bare fallback again and not an already layered
    // one.
    Handler f = impl_->fallback;
    for (auto& l : impl_->fallback_layers) f = l(std::move(f));
    impl_->fallback_built = std::move(f);
    impl_->built = true;
}

// The returned view points into the endpoint's own pattern string and is valid only as long as
// this router keeps that endpoint.
std::string_view Router::pattern_for(std::string_view path, bool walk) const {
    build();
    if (!walk) {
        if (const Endpoint* ep = impl_->exact.find(path)) return ep->pattern;
    }
    Params params;
    const Endpoint* ep = match(impl_->root, path, 0, params);
    return ep ? std::string_view(ep->pattern) : std::string_view();
}

boost::asio::awaitable<Response> Router::handle(Request& req) const {
    if (!impl_->built) [[unlikely]] build();
    if (const Endpoint* ep = impl_->exact.find(req.path())) {
        // Set before the chain is called, so layers and handler can already see the route. A
        // purely literal pattern has no parameters to pass.
        req.set_route(ep->pattern, {});
        return ep->built(req);
    }
    Params params;
    if (const Endpoint* ep = match(impl_->root, req.path(), 0, params)) {
        req.set_route(ep->pattern, std::move(params));
        return ep->built(req);
    }
    req.set_route({}, {});
    return impl_->fallback_built(req);
}

}  // namespace zarvex::net::http
