// The fake answers served by the project's HTTP server on loopback: the bytes on the wire,
// with each stream frame as one chunk.

#include <sys/socket.h>
#include <sys/time.h>

#include "fake_test_util.hpp"
#include "net/http/harness.hpp"

namespace zarvex::gateway::fake_llm {
namespace {

using namespace test;
using namespace net::http;
using net::http::testing::Client;
using net::http::testing::TestServer;

// The fake answer of the route's own path, for the JSON body of the request.
boost::asio::awaitable<Response> answer(Request& req) {
    // A body that cannot be read becomes the server's error response, and no fake answer is built.
    auto body = co_await req.read_body();
    if (!body) co_return body_error_response(body.error());
    // With exceptions turned off, malformed text gives a discarded value, which is passed on like
    // any other.
    json value = json::parse(*body, nullptr, false);
    // The matched pattern selects the operation, so this one handler can serve every route below.
    co_return fake_json_answer(req.route_pattern(), kFakeModelName, value);
}

// /v1/completions is routed although the fake model does not serve it: the request then reaches
// the handler, and the 404 tested below names the model and the path.
Router fake_router() {
    Router r;
    for (const char* path : {"/v1/chat/completions", "/v1/messages", "/v1/responses", "/v1/completions"}) {
        r.route(path, MethodRouter().post(answer));
    }
    return r;
}

// Content-Length is taken from the body, since a wrong value would leave the server waiting or
// shift the next request on the connection. With HTTP/1.1 and no Connection header, the connection
// stays open for reuse.
std::string post(std::string_view path, std::string_view body) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

struct RawAnswer {
    // Includes the line end of the last header, so a search for a full header line also finds the
    // last one.
    std::string head;
    std::vector<std::string> chunks;
};

// Reads one chunked answer byte for byte and splits its body into the chunks as sent.
RawAnswer read_chunked(Client& client) {
    timeval tv{5, 0};
    ::setsockopt(client.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string raw;
    char buf[4096];
    // A chunked body ends with a zero-size chunk and an empty line. The search runs over all bytes
    // so far, because a read may end anywhere, even inside this mark.
    while (raw.find("\r\n0\r\n\r\n") == std::string::npos) {
        boost::system::error_code ec;
        const std::size_t n = client.socket().read_some(boost::asio::buffer(buf), ec);
        // A close before the end mark lands here too; the empty result then fails the caller's
        // checks.
        if (ec) {
            ADD_FAILURE() << "read: " << ec.message() << " after " << raw.size() << " bytes";
            return {};
        }
        raw.append(buf, n);
    }
    RawAnswer out;
    const std::size_t head_end = raw.find("\r\n\r\n");
    out.head = raw.substr(0, head_end + 2);
    std::size_t pos = head_end + 4;
    for (;;) {
        const std::size_t line_end = raw.find("\r\n", pos);
        // Chunk sizes are hexadecimal: "1a" is 26 bytes.
        const std::size_t size = std::stoul(raw.substr(pos, line_end - pos), nullptr, 16);
        if (size == 0) break;
        out.chunks.push_back(raw.substr(line_end + 2, size));
        // Skips the line end after the size, the data and the line end after the data. For size
        // line "a" at 100, line_end is 101, the data starts at 103 and the next size line at 115.
        pos = line_end + 2 + size + 2;
    }
    return out;
}

TEST(FakeServed, StreamsGoOutOneFramePerChunk) {
    TestServer server(fake_router());
    // One connection carries every request of the test, so each answer has to be read to its end
    // before the next is sent.
    Client client(server.port());
    const std::pair<const char*, std::size_t> cases[] = {
        {"/v1/chat/completions", 22}, {"/v1/messages", 24}, {"/v1/responses", 26}};
    for (const auto& [path, frames] : cases) {
        SCOPED_TRACE(path);
        client.send(post(path, R"({"model":"fake-llm","stream":true,"messages":[{"role":"user","content":"hi"}]})"));
        RawAnswer a = read_chunked(client);
        EXPECT_TRUE(a.head.starts_with("HTTP/1.1 200 OK\r\n")) << a.head;
        EXPECT_NE(a.head.find("content-type: text/event-stream\r\n"), std::string::npos) << a.head;
        EXPECT_NE(a.head.find("cache-control: no-cache\r\n"), std::string::npos) << a.head;
        ASSERT_EQ(a.chunks.size(), frames);
        // Together with the equal event count below, this shows that a chunk is one whole frame,
        // neither a fragment nor several joined.
        for (const auto& c : a.chunks) EXPECT_TRUE(c.ends_with("\n\n"));
        auto events = read_events(joined(a.chunks));
        EXPECT_EQ(events.size(), frames);
    }
    // The same connection then serves whole answers.
    auto whole = client.request(post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"a b c"}]})"));
    EXPECT_EQ(whole.result_int(), 200);
    EXPECT_EQ(whole[boost::beast::http::field::content_type], "application/json");
    json a = json::parse(whole.body());
    // Three prompt words plus the 19 of the reply.
    EXPECT_EQ(a["usage"]["total_tokens"], 22);
    auto missing = client.request(post("/v1/completions", R"({"model":"fake-llm","prompt":"x"})"));
    EXPECT_EQ(missing.result_int(), 404);
    EXPECT_EQ(missing.body(),
              R"({"error":{"code":null,"message":"'fake-llm' is not served on /v1/completions","param":null,"type":"not_found_error"}})");
}

}  // namespace
}  // namespace zarvex::gateway::fake_llm
