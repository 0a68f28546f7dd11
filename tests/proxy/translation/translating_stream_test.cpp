// A provider's event stream read over a real loopback HTTP connection and converted on
// the way through.

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/peers.hpp"
#include "net/http_client/response_stream.hpp"
#include "proxy/translation/stream_translator.hpp"
#include "stream_test_util.hpp"

namespace zarvex::proxy::translation {
namespace {

using namespace std::chrono_literals;
namespace peers = zarvex::test;
using peers::awaitable;
using peers::tcp;
using peers::tuple_awaitable;
using W = WireProtocol;
namespace asio = boost::asio;
using net::http::StreamItem;

// An Anthropic provider whose answer arrives in chunks that cut events apart; with
// `break_off` the connection ends before the body's last chunk.
peers::HttpServer anthropic_provider(asio::io_context& ctx, bool break_off) {
    return peers::HttpServer(ctx, [break_off](tcp::socket& sock) -> awaitable<void> {
        boost::beast::flat_buffer buffer;
        peers::Request req;
        auto [ec, n] = co_await peers::http::async_read(sock, buffer, req, tuple_awaitable);
        if (ec) co_return;
        const std::vector<std::string> pieces = {
            "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"mod",
            "el\":\"claude\",\"usage\":{\"input_tokens\":3,\"output_tokens\":1}}}\n\nevent: content_block_delta\n",
            "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi\"}}\n",
            "\nevent: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":2}}\n\n",
            "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
        };
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
        co_await asio::async_write(sock, asio::buffer(head), tuple_awaitable);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (break_off && i == 4) co_return;  // the socket closes with the body unfinished
            std::string chunk = fmt::format("{:x}\r\n{}\r\n", pieces[i].size(), pieces[i]);
            co_await asio::async_write(sock, asio::buffer(chunk), tuple_awaitable);
            co_await peers::sleep_for(5ms);
        }
        std::string end = "0\r\n\r\n";
        co_await asio::async_write(sock, asio::buffer(end), tuple_awaitable);
        co_await peers::sleep_for(200ms);
    });
}

std::string chunk_frame(const std::string& delta, const std::string& finish, const std::string& usage = "") {
    std::string s = R"(data: {"choices":[{"delta":)" + delta + R"(,"finish_reason":)" + finish +
                    R"(,"index":0}],"created":0,"id":"msg_1","model":"claude","object":"chat.completion.chunk")";
    if (!usage.empty()) s += ",\"usage\":" + usage;
    return s + "}\n\n";
}

// Pulls the decorated body as the server would: item by item until its end or an error.
awaitable<std::vector<StreamItem>> pull_all(net::http::BodyStream& body) {
    std::vector<StreamItem> items;
    while (items.size() < 64) {
        StreamItem item = co_await body.next();
        const bool last = item.kind != StreamItem::Kind::Data;
        items.push_back(std::move(item));
        if (last) break;
    }
    co_return items;
}

TEST(TranslatingStreamOverHttp, ConvertsTheProviderStreamFrameByFrame) {
    asio::io_context ctx;
    auto server = anthropic_provider(ctx, false);
    auto client = net::HttpClient::create(peers::test_options()).value();
    peers::run(ctx, [&]() -> awaitable<void> {
        net::HttpRequest req;
        req.method = "POST";
        req.url = server.url("/v1/messages");
        auto res = co_await client.request(req);
        CO_ASSERT(res.ok());
        TranslatingStream body(zarvex::net::response_body_stream(std::move(*res)), test::route(W::Chat, W::Messages));
        auto items = co_await pull_all(body);
        const std::vector<std::string> expected = {
            chunk_frame(R"({"content":"","role":"assistant"})", "null",
                        R"({"completion_tokens":1,"prompt_tokens":3,"total_tokens":4})"),
            chunk_frame(R"({"content":"Hi"})", "null"),
            chunk_frame("{}", R"("stop")", R"({"completion_tokens":2,"prompt_tokens":3,"total_tokens":5})"),
            "data: [DONE]\n\n",
        };
        CO_ASSERT(items.size() == expected.size() + 1);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(items[i].kind, StreamItem::Kind::Data);
            EXPECT_EQ(items[i].bytes, expected[i]);
        }
        EXPECT_EQ(items.back().kind, StreamItem::Kind::End);
        EXPECT_TRUE(body.done());
    });
}

TEST(TranslatingStreamOverHttp, ABrokenUpstreamBodyIsAnErrorAfterTheConvertedFrames) {
    asio::io_context ctx;
    auto server = anthropic_provider(ctx, true);
    auto client = net::HttpClient::create(peers::test_options()).value();
    peers::run(ctx, [&]() -> awaitable<void> {
        net::HttpRequest req;
        req.url = server.url("/v1/messages");
        auto res = co_await client.request(req);
        CO_ASSERT(res.ok());
        TranslatingStream body(zarvex::net::response_body_stream(std::move(*res)), test::route(W::Chat, W::Messages));
        auto items = co_await pull_all(body);
        CO_ASSERT(items.size() == 4u);
        EXPECT_EQ(items[0].bytes, chunk_frame(R"({"content":"","role":"assistant"})", "null",
                                              R"({"completion_tokens":1,"prompt_tokens":3,"total_tokens":4})"));
        EXPECT_EQ(items[1].bytes, chunk_frame(R"({"content":"Hi"})", "null"));
        EXPECT_EQ(items[2].bytes, chunk_frame("{}", R"("stop")", R"({"completion_tokens":2,"prompt_tokens":3,"total_tokens":5})"));
        EXPECT_EQ(items[3].kind, StreamItem::Kind::Error);
        EXPECT_FALSE(items[3].bytes.empty());
        EXPECT_FALSE(body.done());
    });
}

}  // namespace
}  // namespace zarvex::proxy::translation
