// Realtime sessions end to end on loopback: the gateway's router on a real server, a
// provider scripted as a real WebSocket server, and the project's WebSocket client as the
// caller. Admission refusals, frames both ways, the ends of a session and what they leave
// behind (outcome counters, slots, cooldowns and breaker failures).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "gateway/auth/key_digest.hpp"
#include "gateway/realtime/realtime_peers.hpp"

namespace zarvex::test::realtime {
namespace {

constexpr const char* kPepper = "pep";

std::string db_key(const std::string& key, const std::string& id, const std::string& extra = "") {
    return "[[db_virtual_keys]]\nkey_hash = \"" + gateway::auth::compute_key_digest(kPepper, key) + "\"\nid = \"" + id +
           "\"\n" + extra;
}

// A gateway whose routes "echo", "close-code", ... reach the scripted provider with the
// same upstream model, plus the routes the refusal cases need.
std::string config_for(const std::string& provider_base, const std::string& extra = "",
                       const std::string& realtime = "max_connections = 2\n") {
    return std::string("[server]\nkey_pepper = \"") + kPepper + "\"\n" + "[realtime]\n" + realtime +
           "[[providers]]\nname = \"rt\"\nkind = \"openai\"\napi_base = \"" + provider_base +
           "/\"\napi_key = \"sk-upstream\"\n" + extra;
}

std::string route(const std::string& model, const std::string& more = "") {
    return "[[routes]]\nmodel = \"" + model + "\"\ntargets = [{ provider = \"rt\" }]\n" + more;
}

const std::vector<std::string> kUpgrade = {"Connection: Upgrade", "Upgrade: websocket",
                                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                           "Sec-WebSocket-Version: 13"};

std::vector<std::string> upgrade_with(std::vector<std::string> extra) {
    auto all = kUpgrade;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

std::string api_error_body(const std::string& message, const std::string& type) {
    return "{\"error\":{\"code\":null,\"message\":\"" + message + "\",\"param\":null,\"type\":\"" + type + "\"}}";
}

TEST(RealtimeAdmission, RefusalsInTheirOrder) {
    RealtimeProvider provider;
    std::string keys = db_key("sk-only-a", "k1", "models = [\"a\"]\n") +
                       db_key("sk-deny", "k2", "access_policy = { denied_models = [\"echo*\"] }\n") +
                       db_key("sk-prov", "k3", "providers = [\"other\"]\n") +
                       db_key("sk-route", "k4", "access_policy = { denied_routes = [\"echo\"] }\n") +
                       db_key("sk-any", "k5");
    std::string routes = route("echo") + route("b") + route("hidden", "advanced = { visibility = { allowed_key_ids = [\"k9\"] } }\n") +
                         "[[routes]]\nmodel = \"bare\"\ntargets = []\n" +
                         "[[routes]]\nmodel = \"hollow\"\ntargets = []\n[[routes.variants]]\nname = \"v\"\ntargets = []\n";
    GatewayUnderTest gw(config_for(provider.base(), keys + routes));

    struct Case {
        const char* what;
        std::string method;
        std::string target;
        std::vector<std::string> headers;
        int status;
        std::string body;
    };
    const std::string h = "Authorization: Bearer ";
    const std::vector<Case> cases = {
        {"no model", "GET", "/v1/realtime", upgrade_with({h + "sk-any"}), 400,
         "Failed to deserialize query string: missing field `model`"},
        {"model twice", "GET", "/v1/realtime?model=a&model=b", kUpgrade, 400,
         "Failed to deserialize query string: duplicate field `model`"},
        {"no upgrade, no key", "GET", "/v1/realtime?model=echo", {}, 400, "Connection header did not include 'upgrade'"},
        {"bad version", "GET", "/v1/realtime?model=echo",
         {"Connection: upgrade", "Upgrade: websocket", "Sec-WebSocket-Key: x", "Sec-WebSocket-Version: 8"}, 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"missing key", "GET", "/v1/realtime?model=echo", kUpgrade, 401, api_error_body("missing api key", "authentication_error")},
        {"model list", "GET", "/v1/realtime?model=b", upgrade_with({h + "sk-only-a"}), 403,
         api_error_body("model not allowed for this key", "permission_error")},
        {"model list before route", "GET", "/v1/realtime?model=zzz", upgrade_with({h + "sk-only-a"}), 403,
         api_error_body("model not allowed for this key", "permission_error")},
        {"allowed but no route", "GET", "/v1/realtime?model=a", upgrade_with({h + "sk-only-a"}), 404,
         api_error_body("no route for requested model", "not_found_error")},
        {"denied prefix", "GET", "/v1/realtime?model=echo", upgrade_with({h + "sk-deny"}), 403,
         api_error_body("model not allowed for this key", "permission_error")},
        {"no targets", "GET", "/v1/realtime?model=bare", upgrade_with({h + "sk-any"}), 503,
         api_error_body("route has no targets", "overloaded_error")},
        {"not visible", "GET", "/v1/realtime?model=hidden", upgrade_with({h + "sk-any"}), 403,
         api_error_body("model is not visible to this key", "permission_error")},
        {"providers", "GET", "/v1/realtime?model=echo", upgrade_with({h + "sk-prov"}), 403,
         api_error_body("no provider on this route is allowed for this key", "permission_error")},
        {"denied route", "GET", "/v1/realtime?model=echo", upgrade_with({h + "sk-route"}), 403,
         api_error_body("no provider on this route is allowed for this key", "permission_error")},
        {"empty variants", "GET", "/v1/realtime?model=hollow", upgrade_with({h + "sk-any"}), 403,
         api_error_body("no provider on this route is allowed for this key", "permission_error")},
        {"other method", "POST", "/v1/realtime?model=echo", upgrade_with({h + "sk-any"}), 405, ""},
    };
    for (const auto& c : cases) {
        const UpgradeReply r = send_upgrade(gw.port(), c.method, c.target, c.headers);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
    }
    EXPECT_EQ(gw.sessions(), 0u);
    EXPECT_EQ(provider.log().opens(), 0u);
}

TEST(RealtimeSession, FramesFlowBothWaysInOrder) {
    RealtimeProvider provider;
    GatewayUnderTest gw(config_for(provider.base(), route("echo")));
    boost::asio::io_context io;
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"openai-beta", "realtime=v1"}, {"openai-beta", "second"}, {"x-session-id", "s-1"}};
    const std::vector<std::string> expected = {"text one", "binary 3", "text "};
    const http::WsMessage bye = http::WsMessage::close_frame(http::CloseFrame{1000, "done"});
    run(io, [&]() -> awaitable<void> {
        auto opened = co_await open_session(gw.port(), "echo", headers);
        CO_ASSERT(opened.ok());
        http::WebSocket ws = std::move(*opened);
        EXPECT_EQ(gw.sessions(), 1u);
        co_await ws.send(http::WsMessage::text("one"));
        co_await ws.send(http::WsMessage::binary(std::string("\x00\x01\x02", 3)));
        co_await ws.send(http::WsMessage::text(""));
        co_await ws.send(http::WsMessage::ping("p1"));
        // Two pongs come back: the gateway's own answer to the ping and the provider's, relayed.
        std::vector<std::string> got;
        int pongs = 0;
        while (got.size() < 3 || pongs < 2) {
            auto ev = co_await ws.receive();
            CO_ASSERT(ev.kind == http::WsEvent::Kind::Message);
            if (ev.message.kind == http::WsMessage::Kind::Pong) {
                EXPECT_EQ(ev.message.data, "p1");
                ++pongs;
                continue;
            }
            got.push_back(describe(ev.message));
        }
        EXPECT_EQ(got, expected);
        co_await ws.send(bye);
        auto last = co_await ws.receive();
        (void)last;
    });
    ASSERT_TRUE(eventually([&] { return gw.sessions() == 0; }));
    ASSERT_TRUE(eventually([&] { return provider.log().has("close none"); }))
        << ::testing::PrintToString(provider.log().lines());
    const auto lines = provider.log().lines();
    ASSERT_GE(lines.size(), 5u);
    // One key, sent as a bearer; only the first openai-beta value goes on.
    EXPECT_EQ(lines[0], "open echo auth=Bearer sk-upstream beta=realtime=v1");
    EXPECT_EQ(lines[1], "text one");
    EXPECT_EQ(lines[2], "binary 3");
    EXPECT_EQ(lines[3], "text ");
    EXPECT_EQ(lines[4], "ping p1");
    const auto page = gw.metrics();
    EXPECT_EQ(sample_with(page, {"zarvex_target_requests_total{", "provider=\"rt\"", "target=\"echo\"", "outcome=\"ok\""}), 1)
        << page;
    EXPECT_EQ(sample_with(page, {"zarvex_request_ttft_ms_count", "echo"}), 1) << page;
}

// How a session ends: the last frame each side gets and the recorded outcome.
TEST(RealtimeSession, EndsWithTheRightCloseAndOutcome) {
    RealtimeProvider provider;
    GatewayUnderTest gw(config_for(provider.base(), route("close-code") + route("close-none") + route("drop")));
    struct Case {
        const char* model;
        const char* client_sees;  // the frame the client gets after sending "hi"
        const char* outcome;
    };
    const std::vector<Case> cases = {
        {"close-code", "close none", "ok"},  // the provider's code and reason are not relayed
        {"close-none", "close none", "ok"},
        {"drop", "end", "error"},            // TCP cut without a close frame
    };
    for (const auto& c : cases) {
        boost::asio::io_context io;
        std::string seen;
        run(io, [&]() -> awaitable<void> {
            auto opened = co_await open_session(gw.port(), c.model);
            CO_ASSERT(opened.ok());
            http::WebSocket ws = std::move(*opened);
            co_await ws.send(http::WsMessage::text("hi"));
            auto ev = co_await ws.receive();
            seen = ev.kind == http::WsEvent::Kind::Message ? describe(ev.message) : "end";
        });
        EXPECT_EQ(seen, c.client_sees) << c.model;
        ASSERT_TRUE(eventually([&] { return gw.sessions() == 0; })) << c.model;
        const std::string target = std::string("target=\"") + c.model + "\"";
        EXPECT_TRUE(eventually([&] {
            return sample_with(gw.metrics(), {"zarvex_target_requests_total{", target,
                                              std::string("outcome=\"") + c.outcome + "\""}) == 1;
        })) << c.model << "\n" << gw.metrics();
    }
}

// A close frame ends the session when it arrives, though its sender keeps its connection
// open and the other side never answers the close: the close, without code or reason,
// reaches the other side, the gateway ends both connections, and the one session slot is
// free for the next session at once. No time limit is set, so nothing else ends it.
TEST(RealtimeSession, ACloseEndsTheSessionThoughBothSidesKeepTheirConnections) {
    enum class Closer { client, provider };
    for (Closer closer : {Closer::client, Closer::provider}) {
        SCOPED_TRACE(closer == Closer::client ? "client closes" : "provider closes");
        ManualProvider provider;
        GatewayUnderTest gw(config_for(provider.base(), route("manual"),
                                       "max_connections = 1\nidle_timeout_secs = 0\nmax_session_secs = 0\n"));
        ManualClient client(gw.port(), "manual");
        ASSERT_EQ(client.status(), 101);
        if (closer == Closer::client) {
            ASSERT_TRUE(client.send(kCloseOpcode, close_payload(1000, "done")));
            ASSERT_TRUE(provider.log().wait_for("close none")) << ::testing::PrintToString(provider.log().lines());
            // The gateway ends the provider's connection only after the session has ended.
            ASSERT_TRUE(provider.log().wait_for("end"));
        } else {
            ASSERT_TRUE(client.send(kTextOpcode, "close-me"));
            auto frame = client.read_frame();
            ASSERT_TRUE(frame.has_value());
            EXPECT_EQ(describe(*frame), "close none");
            // The gateway ends the client's connection only after the session has ended.
            EXPECT_FALSE(client.read_frame().has_value());
            ASSERT_TRUE(client.ended());
        }
        EXPECT_EQ(gw.sessions(), 0u);
        EXPECT_EQ(sample_with(gw.metrics(), {"zarvex_target_requests_total{", "target=\"manual\"", "outcome=\"ok\""}), 1);
        ManualClient next(gw.port(), "manual");
        EXPECT_EQ(next.status(), 101);
    }
}

// The client's side ending is no failure: the client going away without a close frame, and
// a client frame beyond 16 MiB, which fails the gateway's read of the client. Either way the
// provider is disconnected and the outcome is "ok".
TEST(RealtimeSession, ClientSideEndsAreNoFailure) {
    enum class End { abort, oversize };
    for (End end : {End::abort, End::oversize}) {
        RealtimeProvider provider;
        GatewayUnderTest gw(config_for(provider.base(), route("echo")));
        boost::asio::io_context io;
        run(io, [&]() -> awaitable<void> {
            auto opened = co_await open_session(gw.port(), "echo");
            CO_ASSERT(opened.ok());
            http::WebSocket ws = std::move(*opened);
            if (end == End::abort) {
                co_await ws.send(http::WsMessage::text("x"));
                (void)co_await ws.receive();
                ws.abort();
                co_return;
            }
            co_await ws.send(http::WsMessage::binary(std::string(16 * 1024 * 1024 + 1, 'x')));
            auto ev = co_await ws.receive();
            EXPECT_NE(ev.kind, http::WsEvent::Kind::Message);
        });
        const int which = static_cast<int>(end);
        ASSERT_TRUE(eventually([&] { return gw.sessions() == 0; })) << which;
        EXPECT_TRUE(eventually([&] { return provider.log().has("end") || provider.log().has("error"); })) << which;
        EXPECT_FALSE(provider.log().has("binary 16777217"));
        EXPECT_EQ(sample_with(gw.metrics(), {"zarvex_target_requests_total{", "outcome=\"ok\""}), 1) << which;
    }
}

TEST(RealtimeSession, LargeProviderMessagesReachTheClientWhole) {
    RealtimeProvider provider;
    GatewayUnderTest gw(config_for(provider.base(), route("big")));
    boost::asio::io_context io;
    run(io, [&]() -> awaitable<void> {
        auto opened = co_await open_session(gw.port(), "big");
        CO_ASSERT(opened.ok());
        http::WebSocket ws = std::move(*opened);
        co_await ws.send(http::WsMessage::text("go"));
        auto ev = co_await ws.receive();
        CO_ASSERT(ev.kind == http::WsEvent::Kind::Message);
        EXPECT_EQ(describe(ev.message), "binary " + std::to_string(5 * 1024 * 1024));
    });
}

// Both limits end a session without close frames and with outcome "ok". The session cap
// ends a session that is still busy: its frames would keep it open well past the cap.
TEST(RealtimeSession, IdleAndSessionLimitsEndSessions) {
    RealtimeProvider provider;
    struct Case {
        const char* what;
        std::string realtime;
        int pings;  // client frames 400 ms apart before waiting for the end
    };
    const std::vector<Case> cases = {
        {"idle", "idle_timeout_secs = 1\nmax_session_secs = 0\n", 0},
        {"session", "idle_timeout_secs = 1\nmax_session_secs = 2\n", 40},  // 16 s of activity
    };
    for (const auto& c : cases) {
        GatewayUnderTest gw(config_for(provider.base(), route("echo"), c.realtime));
        boost::asio::io_context io;
        std::chrono::milliseconds lasted{0};
        run(io, [&]() -> awaitable<void> {
            auto opened = co_await open_session(gw.port(), "echo");
            CO_ASSERT(opened.ok());
            http::WebSocket ws = std::move(*opened);
            const auto start = std::chrono::steady_clock::now();
            int answered = 0;
            for (int i = 0; i < c.pings; ++i) {
                auto sent = co_await ws.send(http::WsMessage::text("t"));
                if (sent) break;  // already ended
                auto echo = co_await ws.receive();
                if (echo.kind != http::WsEvent::Kind::Message || echo.message.kind != http::WsMessage::Kind::Text) break;
                ++answered;
                co_await sleep_for(std::chrono::milliseconds(400));
            }
            // Ended while the client was still sending: by the cap, not by the idle limit.
            if (c.pings > 0) {
                EXPECT_LT(answered, c.pings) << c.what;
            }
            for (;;) {
                auto ev = co_await ws.receive();
                // The relay sends no close frame when a limit runs out.
                EXPECT_FALSE(ev.kind == http::WsEvent::Kind::Message && ev.message.kind == http::WsMessage::Kind::Close)
                    << c.what;
                if (ev.kind != http::WsEvent::Kind::Message) break;
            }
            lasted = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        });
        EXPECT_GE(lasted.count(), 800) << c.what;
        ASSERT_TRUE(eventually([&] { return gw.sessions() == 0; })) << c.what;
        EXPECT_EQ(sample_with(gw.metrics(), {"zarvex_target_requests_total{", "outcome=\"ok\""}), 1) << c.what;
    }
}

TEST(RealtimeSession, SessionLimitCountsConnectingAndRelayingSessions) {
    RealtimeProvider provider;
    GatewayUnderTest gw(config_for(provider.base(), route("echo")));
    boost::asio::io_context io;
    run(io, [&]() -> awaitable<void> {
        auto a = co_await open_session(gw.port(), "echo");
        auto b = co_await open_session(gw.port(), "echo");
        CO_ASSERT(a.ok() && b.ok());
        EXPECT_EQ(gw.sessions(), 2u);
        const UpgradeReply third = send_upgrade(gw.port(), "GET", "/v1/realtime?model=echo", kUpgrade);
        EXPECT_EQ(third.status, 429);
        EXPECT_EQ(third.body, api_error_body("realtime session limit reached", "rate_limit_error"));
        a->abort();
        EXPECT_TRUE(eventually([&] { return gw.sessions() == 1; }));
        auto c = co_await open_session(gw.port(), "echo");
        EXPECT_TRUE(c.ok());
    });
}

// A failed upstream connection answers 502 with its text and frees the slot. A provider
// that refuses for what the caller sent (400, 422) parks nothing; other refusals, 404
// among them, park the target and count a breaker failure.
TEST(RealtimeUpstreamFailure, RefusalsAnswer502AndParkAsTheStatusSays) {
    RealtimeProvider provider;
    const std::string routes = route("refuse-401") + route("refuse-400") + route("refuse-404") +
                               route("refuse-422") + route("refuse-503");
    GatewayUnderTest gw(config_for(provider.base(), "[cooldown]\nbase_secs = 30\n[breaker]\nenabled = true\n" + routes));
    struct Case {
        const char* model;
        bool parks;
    };
    for (const Case& c : std::vector<Case>{{"refuse-401", true}, {"refuse-400", false}, {"refuse-404", true},
                                          {"refuse-422", false}, {"refuse-503", true}}) {
        const UpgradeReply r = send_upgrade(gw.port(), "GET", std::string("/v1/realtime?model=") + c.model, kUpgrade);
        EXPECT_EQ(r.status, 502) << c.model;
        EXPECT_NE(r.body.find("upstream realtime connection failed: "), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("\"type\":\"overloaded_error\""), std::string::npos) << r.body;
        EXPECT_EQ(gw.sessions(), 0u);
        EXPECT_EQ(gw.state().target_cooldowns->is_cooling(c.model, 0), c.parks) << c.model;
        const auto slot = gw.state().circuit_breaker->slot(c.model, 0);
        EXPECT_EQ(slot.has_value() && slot->consecutive_failures == 1, c.parks) << c.model;
    }
}

TEST(RealtimeUpstreamFailure, UnreachableAndSilentProvidersAnswer502) {
    SilentListener silent;
    // A closed port: nothing listens on the silent listener's neighbour once it is gone.
    std::string closed_base;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed_base = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port());
    }
    const std::string cfg = std::string("[server]\nkey_pepper = \"p\"\n[timeouts]\nconnect_secs = 1\n") +
                            "[[providers]]\nname = \"silent\"\nkind = \"openai\"\napi_base = \"" + silent.base() + "\"\n" +
                            "[[providers]]\nname = \"closed\"\nkind = \"openai\"\napi_base = \"" + closed_base + "\"\n" +
                            "[[routes]]\nmodel = \"both\"\ntargets = [{ provider = \"closed\" }, { provider = \"silent\" }]\n";
    GatewayUnderTest gw(cfg);
    const auto start = std::chrono::steady_clock::now();
    const UpgradeReply r = send_upgrade(gw.port(), "GET", "/v1/realtime?model=both", kUpgrade);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 502);
    // Both were tried, the silent one within the connect bound; the message is the last one's.
    EXPECT_NE(r.body.find("upstream realtime connection failed: "), std::string::npos) << r.body;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(gw.sessions(), 0u);
    EXPECT_TRUE(gw.state().target_cooldowns->is_cooling("both", 0));
    EXPECT_TRUE(gw.state().target_cooldowns->is_cooling("both", 1));
}

TEST(RealtimeAdmission, SubprotocolsAreNotSelected) {
    RealtimeProvider provider;
    GatewayUnderTest gw(config_for(provider.base(), route("echo")));
    const UpgradeReply r =
        send_upgrade(gw.port(), "GET", "/v1/realtime?model=echo&other=1", upgrade_with({"Sec-WebSocket-Protocol: realtime, x"}));
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.head.find("sec-websocket-accept: s3pplmbitxaq9kygzzhzrbk+xoo="), std::string::npos) << r.head;
    EXPECT_EQ(r.head.find("sec-websocket-protocol"), std::string::npos) << r.head;
    // The dropped connection ends the session and frees its slot.
    EXPECT_TRUE(eventually([&] { return gw.sessions() == 0; }));
}

// A client that goes away while the provider is still being reached frees its slot.
TEST(RealtimeAdmission, ClientLeavingWhileConnectingFreesTheSlot) {
    SilentListener silent;
    GatewayUnderTest gw(std::string("[timeouts]\nconnect_secs = 3\n[[providers]]\nname = \"s\"\nkind = \"openai\"\n") +
                        "api_base = \"" + silent.base() + "\"\n[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"s\" }]\n");
    std::thread client([&] { (void)send_upgrade(gw.port(), "GET", "/v1/realtime?model=m", kUpgrade, std::chrono::milliseconds(300)); });
    EXPECT_TRUE(eventually([&] { return gw.sessions() == 1; }, std::chrono::seconds(2)));
    client.join();
    EXPECT_TRUE(eventually([&] { return gw.sessions() == 0; }, std::chrono::seconds(6)));
}

}  // namespace
}  // namespace zarvex::test::realtime
