// A provider's event stream read over a real loopback HTTP connection and converted on
// the way through.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The bytes of the data items before the last item, which must be the only other kind.
std::string data_before_last(const std::vector<StreamItem>& items) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
        EXPECT_EQ(items[i].kind, StreamItem::Kind::Data);
        bytes += items[i].bytes;
    }
    return bytes;
}

TEST(TranslatingStreamOverHttp, ConvertsTheProviderStreamInOrder) {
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
        const std::string expected =
            chunk_frame(R"({"content":"","role":"assistant"})", "null",
                        R"({"completion_tokens":1,"prompt_tokens":3,"total_tokens":4})") +
            chunk_frame(R"({"content":"Hi"})", "null") +
            chunk_frame("{}", R"("stop")", R"({"completion_tokens":2,"prompt_tokens":3,"total_tokens":5})") +
            "data: [DONE]\n\n";
        CO_ASSERT(items.size() >= 2u);
        EXPECT_EQ(data_before_last(items), expected);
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
        CO_ASSERT(items.size() >= 2u);
        EXPECT_EQ(data_before_last(items),
                  chunk_frame(R"({"content":"","role":"assistant"})", "null",
                              R"({"completion_tokens":1,"prompt_tokens":3,"total_tokens":4})") +
                      chunk_frame(R"({"content":"Hi"})", "null") +
                      chunk_frame("{}", R"("stop")", R"({"completion_tokens":2,"prompt_tokens":3,"total_tokens":5})"));
        EXPECT_EQ(items.back().kind, StreamItem::Kind::Error);
        EXPECT_FALSE(items.back().bytes.empty());
        EXPECT_FALSE(body.done());
    });
}


// An upstream body of fixed chunks that counts how often it was read; with `end_known`
// its end is ready without waiting once the last chunk was read, as a body of known length.
class ChunkList final : public net::http::BodyStream {
public:
    explicit ChunkList(std::vector<std::string> chunks, bool end_known = false)
        : chunks_(std::move(chunks)), end_known_(end_known) {}
    awaitable<StreamItem> next() override {
        if (reads_ < chunks_.size()) co_return StreamItem::data(chunks_[reads_++]);
        ++reads_;
        co_return StreamItem::end();
    }
    std::optional<StreamItem> try_next() override {
        if (!end_known_ || reads_ < chunks_.size()) return std::nullopt;
        return StreamItem::end();
    }
    std::size_t reads() const { return reads_; }

private:
    std::vector<std::string> chunks_;
    bool end_known_ = false;
    std::size_t reads_ = 0;
};

// The event names of the frames an item holds, in order ("" for a frame without one).
std::vector<std::string> event_names(const StreamItem& item) {
    std::vector<std::string> names;
    if (item.kind != StreamItem::Kind::Data) return names;
    std::string_view rest = item.bytes;
    while (!rest.empty()) {
        const std::size_t end = rest.find("\n\n");
        const std::string_view frame = rest.substr(0, end);
        names.emplace_back(frame.starts_with("event: ") ? frame.substr(7, frame.find('\n') - 7) : "");
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    }
    return names;
}

// The frames one upstream chunk yields are handed out at once, as one item (the server
// writes them in one go); the upstream is read again only when they are gone, and the end
// is ready at once after the last frames.
TEST(TranslatingStream, FramesOfOneUpstreamChunkAreOneItemReadyWithoutWaiting) {
    asio::io_context ctx;
    peers::run(ctx, [&]() -> awaitable<void> {
        auto chunks = std::make_unique<ChunkList>(std::vector<std::string>{
            "data: {\"id\":\"c1\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\","
            "\"content\":\"Hi\"},\"finish_reason\":null}]}\n\n",
            "data: [DONE]\n\n"});
        ChunkList* upstream = chunks.get();
        TranslatingStream body(std::move(chunks), test::route(W::Messages, W::Chat));
        EXPECT_FALSE(body.try_next().has_value());  // nothing read yet
        StreamItem first = co_await body.next();
        EXPECT_EQ(event_names(first),
                  (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta"}));
        EXPECT_FALSE(body.try_next().has_value());  // the next chunk is not read yet
        EXPECT_EQ(upstream->reads(), 1u);

        StreamItem stop = co_await body.next();
        EXPECT_EQ(event_names(stop), (std::vector<std::string>{"content_block_stop", "message_stop"}));
        EXPECT_EQ(upstream->reads(), 2u);
        EXPECT_FALSE(body.try_next().has_value());  // the upstream's end is not read yet
        StreamItem end = co_await body.next();
        EXPECT_EQ(end.kind, StreamItem::Kind::End);
        auto again = body.try_next();
        CO_ASSERT(again.has_value());
        EXPECT_EQ(again->kind, StreamItem::Kind::End);
    });
}

// An upstream end that is ready without waiting is taken with the last frames: the block
// left unfinished by the last chunk is converted, and the end follows, all written at once.
TEST(TranslatingStream, AnEndReadyAtOnceGoesOutWithTheLastFrames) {
    asio::io_context ctx;
    peers::run(ctx, [&]() -> awaitable<void> {
        auto chunks = std::make_unique<ChunkList>(
            std::vector<std::string>{"data: {\"id\":\"c1\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"role\":"
                                     "\"assistant\",\"content\":\"Hi\"},\"finish_reason\":null}]}\n\ndata: [DONE]"},
            true);
        ChunkList* upstream = chunks.get();
        TranslatingStream body(std::move(chunks), test::route(W::Messages, W::Chat));
        StreamItem first = co_await body.next();
        EXPECT_EQ(event_names(first),
                  (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta"}));
        std::vector<std::vector<std::string>> ready;
        std::optional<StreamItem> item;
        while ((item = body.try_next()) && item->kind == StreamItem::Kind::Data) ready.push_back(event_names(*item));
        EXPECT_EQ(ready, (std::vector<std::vector<std::string>>{{"content_block_stop", "message_stop"}}));
        CO_ASSERT(item.has_value());
        EXPECT_EQ(item->kind, StreamItem::Kind::End);
        EXPECT_TRUE(body.done());
        EXPECT_EQ(upstream->reads(), 1u);
    });
}

}  // namespace
}  // namespace zarvex::proxy::translation
