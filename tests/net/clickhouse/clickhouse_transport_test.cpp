// The ClickHouse insert transport against a scripted loopback server.

#include <gtest/gtest.h>

#include "core/hash/base64.hpp"
#include "net/clickhouse/clickhouse_transport.hpp"
#include "support/peers.hpp"

namespace zarvex::test {
namespace {

TEST(ClickHouseInsertUrl, TrailingSlashesRemoved) {
    EXPECT_EQ(net::clickhouse_insert_url("http://ch:8123///", "request_logs"),
              "http://ch:8123/?query=INSERT%20INTO%20request_logs%20FORMAT%20JSONEachRow");
    EXPECT_EQ(net::clickhouse_insert_url("http://ch:8123", "request_payloads"),
              "http://ch:8123/?query=INSERT%20INTO%20request_payloads%20FORMAT%20JSONEachRow");
}

TEST(HttpClickHouseTransport, PostsRowsWithUserinfoAsBasicAuthorization) {
    asio::io_context ctx;
    HttpServer server(ctx, [](const Request&) -> awaitable<Reply> { co_return text_reply(200, "Ok."); });
    auto client = net::HttpClient::create(test_options());
    ASSERT_TRUE(client.ok());
    const std::string base = "http://writer:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/";
    auto transport = net::HttpClickHouseTransport::create(base, *client);
    ASSERT_TRUE(transport.ok());
    run(ctx, [&]() -> awaitable<void> {
        auto reply = co_await (*transport)->insert("request_logs", "{\"a\":1}\n");
        CO_ASSERT(reply.ok());
        EXPECT_EQ(reply->status, 200u);
        EXPECT_EQ(reply->body, "Ok.");
    });
    ASSERT_EQ(server.requests().size(), 1u);
    const Request& req = server.requests()[0];
    EXPECT_EQ(req.method(), http::verb::post);
    EXPECT_EQ(req.target(), "/?query=INSERT%20INTO%20request_logs%20FORMAT%20JSONEachRow");
    EXPECT_EQ(req[http::field::authorization], "Basic " + core::hash::base64_encode("writer:s3cret"));
    EXPECT_EQ(req[http::field::content_type], "application/x-ndjson");
    EXPECT_EQ(req.body(), "{\"a\":1}\n");
}

TEST(HttpClickHouseTransport, RefusedStatusIsAValueAndUnreachableIsAnError) {
    asio::io_context ctx;
    HttpServer server(ctx, [](const Request&) -> awaitable<Reply> {
        co_return text_reply(404, "Code: 60. Table default.request_logs doesn't exist");
    });
    auto client = net::HttpClient::create(test_options());
    ASSERT_TRUE(client.ok());
    auto refusing = net::HttpClickHouseTransport::create(server.url("/"), *client);
    ASSERT_TRUE(refusing.ok());
    // A port nothing listens on: bind one, read its number, close it.
    std::uint16_t closed_port = 0;
    {
        tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed_port = a.local_endpoint().port();
    }
    auto unreachable = net::HttpClickHouseTransport::create("http://127.0.0.1:" + std::to_string(closed_port), *client);
    ASSERT_TRUE(unreachable.ok());
    run(ctx, [&]() -> awaitable<void> {
        auto refused = co_await (*refusing)->insert("request_logs", "{}\n");
        CO_ASSERT(refused.ok());
        EXPECT_EQ(refused->status, 404u);
        EXPECT_NE(refused->body.find("doesn't exist"), std::string::npos);
        auto failed = co_await (*unreachable)->insert("request_logs", "{}\n");
        EXPECT_FALSE(failed.ok());
    });
}

TEST(HttpClickHouseTransport, OnlyHttpUrlsAndTheErrorHidesCredentials) {
    auto client = net::HttpClient::create(test_options());
    ASSERT_TRUE(client.ok());
    auto bad = net::HttpClickHouseTransport::create("ftp://user:hunter2@ch:21/", *client);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message().find("hunter2"), std::string::npos) << bad.error().message();
    EXPECT_NE(bad.error().message().find("must be an http(s) URL"), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace zarvex::test
