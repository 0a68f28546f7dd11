/*
 * Checks which handler a request reaches, what parameters it sees and which layers wrap it. Most
 * tests build a Router, move it into a TestServer and talk to it over a loopback connection; the
 * lookup and conflict tests call the Router directly. The helper handlers and layers write what
 * they saw into the body or headers of the answer, so routing and wrapping order can be read from
 * the client's side. Registration order matters throughout, since a layer applies to what the
 * router holds when it is added.
 */
#include "net/http/harness.hpp"

namespace zarvex::net::http::testing {
namespace {

// The answer is the given text followed by " name=value" for each parameter, as in "mcp-path
// server=srv path=deep/er". The lambda is a plain function: it builds the response at once and
// hands it by value to ready(), so nothing in the coroutine refers to the local string.
Handler say(std::string what) {
    return [what](Request& req) {
        std::string out = what;
        for (auto& [k, v] : req.params()) out += " " + k + "=" + v;
        return ready(Response::text(Status::ok, out));
    };
}

// Adds its name to the "x-trace" header of the answer, and the matched pattern.
Layer tag(std::string name) {
    // This lambda is a coroutine and reads `name` through its closure after resuming, so the layer
    // must outlive the requests that run through it.
    return make_layer([name](Request& req, const Handler& next) -> boost::asio::awaitable<Response> {
        std::string pattern(req.route_pattern());
        Response res = co_await next(req);
        auto prev = res.header("x-trace");
        // The name is appended after the inner handler has answered, so the innermost layer comes
        // first in the list. The new value is a complete string before set_header replaces the one
        // it was read from.
        res.set_header("x-trace", (prev ? std::string(*prev) + "," : "") + name);
        // A "-" stands for no match, which keeps it apart from a missing header, where the layer
        // did not run at all.
        res.set_header("x-pattern-" + name, pattern.empty() ? "-" : pattern);
        co_return res;
    });
}

TEST(HttpRouter, MatchesPathsAndDecodesParameters) {
    Router r;
    r.get("/healthz", say("healthz"));
    r.get("/v1/responses/{response_id}", say("retrieve"));
    r.route("/v1/responses/{response_id}/cancel", MethodRouter().post(say("cancel")));
    // Registered after the parameter route that also fits this path, yet the literal segment must
    // win.
    r.get("/v1/responses/static", say("literal"));
    r.any("/gw/{*path}", say("gw"));
    r.get("/mcp/{server}", say("mcp"));
    r.get("/mcp/{server}/{*path}", say("mcp-path"));
    r.fallback([](Request& req) { return ready(Response::text(Status::not_found, "fallback " + std::string(req.path()))); });
    TestServer srv(std::move(r));

    struct Case {
        std::string request;
        unsigned status;
        std::string body;
    };
    // Paths are split into segments before escapes are decoded: "a%20b%2Fc" stays one segment and
    // yields "a b/c". A tail wildcard keeps its inner empty segments, as in "a//b/c". Neither a
    // parameter nor a tail matches an empty rest, so "/mcp/srv/" and "/gw/" go to the fallback. A
    // target in absolute form is matched by its path alone.
    const Case cases[] = {
        {get("/healthz"), 200, "healthz"},
        {get("/healthz/"), 404, "fallback /healthz/"},
        {get("/HEALTHZ"), 404, "fallback /HEALTHZ"},
        {get("/healthz?x=1"), 200, "healthz"},
        {get("/v1/responses/abc%5Fdef"), 200, "retrieve response_id=abc_def"},
        {get("/v1/responses/a%20b%2Fc"), 200, "retrieve response_id=a b/c"},
        {get("/v1/responses/static"), 200, "literal"},
        {get("/v1/responses/"), 404, "fallback /v1/responses/"},
        {"POST /v1/responses/r1/cancel HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 200, "cancel response_id=r1"},
        {get("/gw/v1/models"), 200, "gw path=v1/models"},
        {get("/gw/a//b%2Fc"), 200, "gw path=a//b/c"},
        {"PURGE /gw/x HTTP/1.1\r\nHost: x\r\n\r\n", 200, "gw path=x"},
        {get("/gw/"), 404, "fallback /gw/"},
        {get("/gw"), 404, "fallback /gw"},
        {get("/mcp/srv"), 200, "mcp server=srv"},
        {get("/mcp/srv/deep/er"), 200, "mcp-path server=srv path=deep/er"},
        {get("/mcp/srv/"), 404, "fallback /mcp/srv/"},
        {get("http://example.test/healthz"), 200, "healthz"},
    };
    // All cases share one connection, so each answer, the 404s included, must leave it open and
    // correctly framed for the next.
    Client c(srv.port());
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request);
        auto res = c.request(tc.request);
        EXPECT_EQ(res.result_int(), tc.status);
        EXPECT_EQ(res.body(), tc.body);
    }
}

// A path that is exactly a pattern of literal segments is looked up whole; any path must go
// where the walk over the route tree takes it.
TEST(HttpRouter, WholePathLookupGoesWhereTheWalkGoes) {
    Router r;
    std::vector<std::string> patterns = {
        "/",
        "/healthz",
        "/v1/models",
        "/v1/tokens",  // as long as "/v1/models"
        "/v1/chat/completions",
        "/v1/completions",
        "/v1/responses/static",
        "/v1/responses/{response_id}",
        "/v1/responses/{response_id}/cancel",
        "/v1/models/",
        "/a//b",
        "/gw/{*path}",
        "/gw/v1/models",
        "/mcp/{server}",
        "/mcp/{server}/{*path}",
        "/mcp/srv/tools",
        "/x",
        "/xy",
    };
    // Enough routes that some share a slot.
    for (int i = 0; i < 40; ++i) patterns.push_back("/v1/r" + std::to_string(i) + "/items");
    for (const auto& p : patterns) r.any(p, say(p));
    // Near misses for the whole-path lookup: the same length with another last byte
    // ("/v1/modelz"), a prefix, one byte too many, and "/v1/r40/items", one past the last
    // generated route. "/mcp/srv/tool" misses its literal neighbour but still fits the tail
    // wildcard.
    std::vector<std::string> paths = {"",
                                      "//",
                                      "/healthz/",
                                      "/HEALTHZ",
                                      "/healthy",
                                      "/v1/model",
                                      "/v1/modelz",
                                      "/v1/chat",
                                      "/v1/chat/completion",
                                      "/v1/chat/completionsx",
                                      "/v1/responses/r1",
                                      "/v1/responses/r1/cancel",
                                      "/v1/responses/",
                                      "/gw/v1/models/",
                                      "/gw/a",
                                      "/mcp/srv",
                                      "/mcp/srv/tool",
                                      "/mcp/other/tools",
                                      "/a/b",
                                      "/v1/r40/items",
                                      "/v1/r1/itemz"};
    std::size_t literals = 0;
    for (const auto& p : patterns) {
        // A pattern without "{" is also a path that matches itself. Of the 18 listed patterns 13
        // are such, and with the 40 generated ones that makes 53.
        if (p.find('{') == std::string::npos) {
            paths.push_back(p);
            ++literals;
        }
    }
    std::size_t literal_hits = 0;
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const auto walked = r.pattern_for(path, true);
        EXPECT_EQ(r.pattern_for(path), walked);
        // Only a literal pattern can equal the path it matched. The check for empty keeps the ""
        // path from counting as a hit when no pattern is found for it.
        if (!walked.empty() && walked == path) ++literal_hits;
    }
    // Every literal pattern is reached by its own path.
    EXPECT_EQ(literal_hits, literals);
}

TEST(HttpRouter, MethodDispatch405AndHead) {
    Router r;
    r.get("/config", [](Request&) { return ready(Response::json(Status::ok, R"({"a":1})")); });
    r.route("/v1/responses/{id}", MethodRouter().get(say("get")).del(say("delete")));
    r.route("/mcp", MethodRouter().get(say("g")).post(say("p")).del(say("d")));
    r.route("/method", MethodRouter().get([](Request& req) {
        return ready(Response::text(Status::ok, std::string(req.method_name())));
    }));
    r.any("/name", [](Request& req) { return ready(Response::text(Status::ok, std::string(req.method_name()))); });
    TestServer srv(std::move(r));
    Client c(srv.port());

    auto res = c.request("POST /config HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(res.result_int(), 405);
    // Only GET was registered; HEAD is listed because the GET handler serves it too.
    EXPECT_EQ(res[bhttp::field::allow], "GET,HEAD");
    EXPECT_EQ(res.body(), "");

    res = c.request("PATCH /mcp HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(res.result_int(), 405);
    EXPECT_EQ(res[bhttp::field::allow], "GET,HEAD,POST,DELETE");

    res = c.request("DELETE /v1/responses/r HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(res.body(), "delete id=r");

    // A handler sees the method's name as sent: a known one and one Beast does not know,
    // each in a head the quick path reads and in one it leaves to Beast's parser.
    for (const std::string method : {"GET", "POST", "PURGE", "OPTIONS", "BREW"}) {
        for (const std::string framing : {"Content-Length: 0\r\n\r\n", "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}) {
            SCOPED_TRACE(method + " with " + framing.substr(0, framing.find(':')));
            Client each(srv.port());  // a chunked body left unread closes its connection
            const auto named = each.request(method + " /name HTTP/1.1\r\nHost: x\r\n" + framing);
            EXPECT_EQ(named.body(), method);
        }
    }

    // HEAD runs the GET handler and sends the head alone, with the GET body's length.
    res = c.request("HEAD /config HTTP/1.1\r\nHost: x\r\n\r\n", true);
    EXPECT_EQ(res.result_int(), 200);
    // The length of {"a":1}, which is 7 bytes, though none of them are sent.
    EXPECT_EQ(res[bhttp::field::content_length], "7");
    EXPECT_EQ(res[bhttp::field::content_type], "application/json");
    c.send("HEAD /method HTTP/1.1\r\nHost: x\r\n\r\n");
    // Without the flag the parser would wait for the 4 bytes that Content-Length announces. The
    // client keeps its buffer between reads, so stray body bytes would show up in the next answer.
    res = c.read(true);
    EXPECT_EQ(res[bhttp::field::content_length], "4");  // the handler saw "HEAD"
    // Nothing of a body followed: the next answer parses cleanly.
    EXPECT_EQ(c.request(get("/method")).body(), "GET");
}

TEST(HttpRouter, LayersWrapInOrderAndSeeTheMatchedPattern) {
    Router group;
    group.get("/api/v1/ping", say("ping"));
    group.route_layer(tag("admin"));

    Router r;
    r.get("/healthz", say("healthz"));
    // Merged before the two layers below are added, so ping gets them around its own "admin"
    // layer. The internal router is merged after them and keeps only "token".
    r.merge(std::move(group));
    r.get("/items/{id}", say("item"));
    r.layer(tag("cors"));
    // Each later layer goes outside the earlier ones, so "trace" is the last to add its name.
    r.layer(tag("trace"));
    Router internal;
    internal.get("/internal/snapshot", say("snapshot"));
    internal.layer(tag("token"));  // also wraps the internal router's own fallback, dropped by merge
    r.merge(std::move(internal));
    TestServer srv(std::move(r));
    Client c(srv.port());

    auto res = c.request(get("/api/v1/ping"));
    EXPECT_EQ(res["x-trace"], "admin,cors,trace");
    EXPECT_EQ(res["x-pattern-admin"], "/api/v1/ping");
    // The route's own layer runs before method dispatch: it sees the 405.
    res = c.request("POST /api/v1/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(res.result_int(), 405);
    EXPECT_EQ(res["x-trace"], "admin,cors,trace");

    res = c.request(get("/items/7"));
    EXPECT_EQ(res["x-trace"], "cors,trace");
    EXPECT_EQ(res["x-pattern-trace"], "/items/{id}");

    res = c.request(get("/internal/snapshot"));
    EXPECT_EQ(res["x-trace"], "token");

    // The default fallback was wrapped by the router-wide layers; no pattern matched.
    res = c.request(get("/nowhere"));
    EXPECT_EQ(res.result_int(), 404);
    EXPECT_EQ(res["x-trace"], "cors,trace");
    EXPECT_EQ(res["x-pattern-trace"], "-");
}

TEST(HttpRouter, FallbackAttachedAfterLayersIsNotWrapped) {
    Router r;
    r.get("/a", say("a"));
    r.layer(tag("trace"));
    r.fallback([](Request&) { return ready(Response::text(Status::ok, "dashboard")); });
    TestServer srv(std::move(r));
    Client c(srv.port());
    auto res = c.request(get("/settings/keys"));
    EXPECT_EQ(res.body(), "dashboard");
    // The route keeps the layer it was given, while a fallback set afterwards replaces the wrapped
    // default and runs bare.
    EXPECT_EQ(res.count("x-trace"), 0u);
    EXPECT_EQ(c.request(get("/a"))["x-trace"], "trace");
}

TEST(HttpRouter, RejectsConflictingRegistrations) {
    Router r;
    r.get("/a", say("a"));
    EXPECT_THROW(r.get("/a", say("again")), std::invalid_argument);
    EXPECT_THROW(r.get("no-slash", say("x")), std::invalid_argument);
    EXPECT_THROW(r.get("/x/{*rest}/more", say("x")), std::invalid_argument);
    // A throw here would fail the test, so this also shows that the refused registrations above
    // leave the router usable.
    r.route("/a", MethodRouter().post(say("post")));  // another method on the same path is fine
}

}  // namespace
}  // namespace zarvex::net::http::testing

namespace zarvex::net::http::testing {
namespace {

// Its type is the key under which the layer stores the value and the handler finds it; the handler
// gets a null pointer when none was set.
struct RequestId {
    std::string value;
};

TEST(HttpRouter, LayersHandValuesToHandlersThroughExtensions) {
    Router r;
    r.get("/id", [](Request& req) {
        const RequestId* id = req.extension<RequestId>();
        return ready(Response::text(Status::ok, id ? id->value : "none"));
    });
    // Not a coroutine: it stores the value and returns the inner handler's awaitable as it is, so
    // the extension is in place before the handler runs.
    r.layer(make_layer([](Request& req, const Handler& next) {
        req.set_extension(RequestId{std::string(req.header("x-request-id").value_or("generated"))});
        return next(req);
    }));
    TestServer srv(std::move(r));
    Client c(srv.port());
    // The extra header must bring its own CRLF, because get() puts the closing blank line straight
    // after it. The layer asks for the name in lower case, so the lookup ignores case.
    EXPECT_EQ(c.request(get("/id", "X-Request-Id: abc\r\n")).body(), "abc");
    // Same connection, no header: the value set for the previous request must not carry over to
    // this one.
    EXPECT_EQ(c.request(get("/id")).body(), "generated");
}

}  // namespace
}  // namespace zarvex::net::http::testing
