// The data-plane route table served by the gateway's router: which method and path reach
// which stage, the refusals the handlers make themselves, and the body limit in front of
// the request endpoints.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "gateway/fake_llm/fake_llm.hpp"
#include "handlers_fixture.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::handlers;
using zarvex::gateway::testing::ServedGateway;

namespace {

// Sends HTTP requests to a gateway on loopback and checks which stage answers: the route table, a
// lifecycle refusal, the body limit or an endpoint's pipeline. Status and body show who answered,
// and the counters on the metrics page show how far a request got before it was refused. Each test
// serves its own configuration, either an empty one that asks for no key or the one from keyed(),
// which requires "sk-good". Bodies held in the constants are compared byte for byte, so member
// order and spacing matter.
constexpr const char* kUnsupported =
    R"({"error":{"code":"response_lifecycle_unsupported","message":"response lifecycle operations are not )"
    R"(supported; Zarvex does not route model-less response identifiers","param":null,"type":"api_error"}})";
// Adjacent literals join without a separator, so the space between "max_body_bytes" and "limit"
// has to stand at the end of the first piece.
constexpr const char* kTooLarge =
    R"({"error":{"code":"request_too_large","message":"request body exceeds the configured max_body_bytes )"
    R"(limit","param":null,"type":"invalid_request_error"}})";
// Retrieve, delete, cancel and input_items give this for an id that was not recorded; compact and
// input_tokens answer kUnsupported for the same id.
constexpr const char* kNotFound =
    R"({"error":{"code":"response_not_found","message":"response not found","param":"response_id",)"
    R"("type":"not_found_error"}})";

// The body limit test walks this list, so a new request endpoint is covered there only once its
// path is added by hand.
constexpr const char* kRequestPaths[] = {
    "/v1/chat/completions", "/v1/completions",     "/v1/responses",          "/v1/messages",
    "/v1/embeddings",       "/v1/rerank",          "/v1/images/generations", "/v1/audio/speech",
    "/v1/audio/transcriptions", "/v1/audio/translations",
};

// Keys required; one key "sk-good". `server` adds lines to the server section.
std::string keyed(const std::string& server = "") {
    // In TOML a line belongs to the table header above it, so `server` goes in before
    // [[virtual_keys]]. Each added line needs its own newline, as in "max_body_bytes = 64\n", or
    // it would run into that header.
    return "[server]\nrequire_auth = true\nkey_pepper = \"pep\"\n" + server + "[[virtual_keys]]\nkey = \"sk-good\"\n";
}

}  // namespace

TEST(GatewayRoutes, MethodAndPathReachTheirHandlerOr405Or404) {
    ServedGateway gw("");
    // Paths match exactly: a trailing slash or a capital letter gives 404, while a known path with
    // the wrong method gives 405. The "allow" values of GET routes name HEAD as well.
    const struct {
        const char* method;
        const char* target;
        int status;
        const char* allow;  // expected "allow" on a 405
        const char* body;   // expected body, when fixed
    } cases[] = {
        {"GET", "/healthz", 200, nullptr, "ok"},
        {"POST", "/healthz", 405, "GET,HEAD", ""},
        {"GET", "/readyz", 200, nullptr, "ok"},
        {"GET", "/v1/chat/completions", 405, "POST", ""},
        {"PUT", "/v1/models", 405, "GET,HEAD", ""},
        {"GET", "/v1/models/", 404, nullptr, R"({"error":{"code":null,"message":"unknown endpoint: GET /v1/models/","param":null,"type":"not_found_error"}})"},
        {"GET", "/v1/Models", 404, nullptr, R"({"error":{"code":null,"message":"unknown endpoint: GET /v1/Models","param":null,"type":"not_found_error"}})"},
        {"GET", "/v1/unknown", 404, nullptr, R"({"error":{"code":null,"message":"unknown endpoint: GET /v1/unknown","param":null,"type":"not_found_error"}})"},
        {"GET", "/v1/audio/transcriptions", 405, "POST", ""},
        {"GET", "/v1/responses/resp_1", 404, nullptr, kNotFound},
        {"DELETE", "/v1/responses/resp_1", 404, nullptr, kNotFound},
        {"POST", "/v1/responses/resp_1", 405, "GET,HEAD,DELETE", ""},
        {"POST", "/v1/responses/resp_1/cancel", 404, nullptr, kNotFound},
        {"GET", "/v1/responses/resp_1/cancel", 405, "POST", ""},
        {"GET", "/v1/responses/resp_1/input_items", 404, nullptr, kNotFound},
        {"POST", "/v1/responses/resp_1/compact", 501, nullptr, kUnsupported},
        {"GET", "/v1/responses/resp_1/compact", 405, "POST", ""},
        {"GET", "/v1/responses/resp_1/input_tokens", 501, nullptr, kUnsupported},
        {"POST", "/v1/responses/resp_1/input_tokens", 405, "GET,HEAD", ""},
        {"GET", "/v1/responses/resp_1/other", 404, nullptr, R"({"error":{"code":null,"message":"unknown endpoint: GET /v1/responses/resp_1/other","param":null,"type":"not_found_error"}})"},
        {"GET", "/v1/responses/", 404, nullptr, R"({"error":{"code":null,"message":"unknown endpoint: GET /v1/responses/","param":null,"type":"not_found_error"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const auto reply = gw.call(c.method, c.target);
        EXPECT_EQ(reply.status, c.status);
        if (c.allow) {
            EXPECT_EQ(reply.header("allow").value_or(""), c.allow);
        }
        // This tests the pointer, not the text: null skips the check, while "" demands an empty
        // body, as the 405 rows do.
        if (c.body) {
            EXPECT_EQ(reply.body, c.body);
        }
    }
}

TEST(GatewayRoutes, ModelsListAnswersInTheListFormat) {
    ServedGateway gw("");
    const auto reply = gw.call("GET", "/v1/models");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(reply.body, R"({"data":[{"id":"fake-llm","object":"model","owned_by":"zarvex"}],"object":"list"})");
}

TEST(GatewayRoutes, RefusedLifecycleCallsAuthenticateFirstAndCount) {
    ServedGateway gw(keyed());
    // Taken as a baseline so that the later check measures the increase over the calls in the
    // loop.
    const double before = gw.counter("zarvex_requests_total");
    for (const auto& [method, path] : {std::pair{"POST", "/v1/responses/r/compact"},
                                      std::pair{"GET", "/v1/responses/r/input_tokens"}}) {
        SCOPED_TRACE(path);
        const auto missing = gw.call(method, path);
        EXPECT_EQ(missing.status, 401);
        EXPECT_NE(missing.body.find("\"missing api key\""), std::string::npos) << missing.body;
        const auto invalid = gw.call(method, path, {"Authorization: Bearer sk-bad"});
        EXPECT_EQ(invalid.status, 401);
        EXPECT_NE(invalid.body.find("\"invalid api key\""), std::string::npos) << invalid.body;
        // A valid key changes the answer from 401 to 501, which shows that credentials are checked
        // before the operation is refused.
        const auto good = gw.call(method, path, {"x-api-key: sk-good"});
        EXPECT_EQ(good.status, 501);
        EXPECT_EQ(good.body, kUnsupported);
    }
    // Two paths with three calls each make 6 requests, and the missing and the bad key on each
    // path make 4 authentication failures. Reading the metrics page must not count as a request,
    // or the sum would be off.
    EXPECT_EQ(gw.counter("zarvex_requests_total"), before + 6);
    EXPECT_EQ(gw.counter("zarvex_auth_failures_total"), 4);
}

TEST(GatewayRoutes, ABodyOverTheLimitIsRefusedBeforeAnythingElse) {
    ServedGateway gw(keyed("max_body_bytes = 64\n"));
    // 100 bytes against a limit of 64, and not JSON either, so a stage that parsed the body first
    // would answer differently.
    const std::string body(100, 'x');
    for (const char* path : kRequestPaths) {
        // Neither a missing nor a wrong key may turn the answer into a 401: the size is judged
        // before the credentials.
        for (const std::vector<std::string>& headers :
             {std::vector<std::string>{}, std::vector<std::string>{"Authorization: Bearer sk-bad"}}) {
            SCOPED_TRACE(path);
            const auto reply = gw.call("POST", path, headers, body);
            EXPECT_EQ(reply.status, 413);
            EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
            EXPECT_EQ(reply.body, kTooLarge);
        }
    }
    // Ten paths with two header sets make 20 refusals, and none of them reaches the point where
    // requests or authentication failures are counted.
    EXPECT_EQ(gw.counter("zarvex_requests_total"), 0);
    EXPECT_EQ(gw.counter("zarvex_auth_failures_total"), 0);
    // The lifecycle calls never read their body: a long one is no reason to refuse them.
    const auto cancel = gw.call("POST", "/v1/responses/resp_1/cancel", {"x-api-key: sk-good"}, body);
    // The same 100 bytes bring the ordinary 404 for an unrecorded id, not a 413.
    EXPECT_EQ(cancel.status, 404);
    EXPECT_EQ(cancel.body, kNotFound);
}

TEST(GatewayRoutes, ABodyBrokenOffIsA400BeforeThePipeline) {
    ServedGateway gw(keyed());
    // A plain socket is used because the request has to end before its declared length.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(gw.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Content-Length announces 50 bytes but only the 9 of {"model": follow. Shutting down just the
    // sending side then tells the server that the other 41 will not come, while the reply can
    // still be read.
    const std::string head =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{\"model\":";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string raw;
    char buf[4096];
    // Reads until the server closes the connection or an error occurs, so the test depends on the
    // server closing it after the reply.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(raw.rfind("HTTP/1.1 400", 0), 0u) << raw;
    // Header names are case-insensitive, so the header is looked for in a lowercased copy; the
    // status line and the message are checked in the original.
    std::string lower = raw;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lower.find("content-type: text/plain; charset=utf-8"), std::string::npos) << raw;
    // The blank line in front pins the message to the start of the body; what follows the colon is
    // left open.
    EXPECT_NE(raw.find("\r\n\r\nFailed to buffer the request body: "), std::string::npos) << raw;
    EXPECT_EQ(gw.counter("zarvex_requests_total"), 0);
    // Keys are required and none was sent, yet no failure is counted: the body is read in before
    // the credentials are looked at.
    EXPECT_EQ(gw.counter("zarvex_auth_failures_total"), 0);
}

TEST(GatewayRoutes, EachRequestEndpointReachesItsPipelineWithItsOwnPath) {
    ServedGateway gw("");
    // The built-in model answers in the format of the endpoint path the pipeline was given
    // (and names that path where it serves none).
    const struct {
        const char* path;
        const char* body;
        const char* content_type;
        const char* marker;
        // Rows without a fifth value expect 200. Only /v1/completions sets one, since the built-in
        // model is not served there and its 404 names the path instead.
        int status = 200;
    } cases[] = {
        {"/v1/chat/completions", R"({"model":"fake-llm","messages":[{"role":"user","content":"hi"}]})",
         "application/json", R"("object":"chat.completion")"},
        {"/v1/completions", R"({"model":"fake-llm","prompt":"hi"})", "application/json",
         "'fake-llm' is not served on /v1/completions", 404},
        {"/v1/responses", R"({"model":"fake-llm","input":"hi"})", "application/json", R"("object":"response")"},
        {"/v1/messages", R"({"model":"fake-llm","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})",
         "application/json", R"("type":"message")"},
        {"/v1/embeddings", R"({"model":"fake-llm","input":"hi"})", "application/json", R"("embedding")"},
        {"/v1/rerank", R"({"model":"fake-llm","query":"q","documents":["a","b"]})", "application/json", R"("results")"},
        {"/v1/images/generations", R"({"model":"fake-llm","prompt":"a cat"})", "application/json", "data:image/png;base64,"},
        {"/v1/audio/speech", R"({"model":"fake-llm","input":"hi","voice":"alloy"})", "audio/wav", "RIFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto reply = gw.call("POST", c.path, {"Content-Type: application/json"}, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.header("content-type").value_or(""), c.content_type);
        // The marker is only a fragment typical of the endpoint's format, so the rest of the
        // answer may change without breaking this test.
        EXPECT_NE(reply.body.find(c.marker), std::string::npos) << reply.body;
    }
    // The uploads go to the multipart pipeline, whose built-in model answers the transcription.
    for (const char* path : {"/v1/audio/transcriptions", "/v1/audio/translations"}) {
        SCOPED_TRACE(path);
        // The boundary "b" from the header opens the part as "--b" and ends the form as "--b--".
        // The form holds just the model field; the built-in model answers without an audio file.
        const auto reply = gw.call("POST", path, {"Content-Type: multipart/form-data; boundary=b"},
                                   "--b\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nfake-llm\r\n--b--\r\n");
        EXPECT_EQ(reply.status, 200) << reply.body;
        // The text is inserted unescaped, so this comparison holds only while it contains nothing
        // that JSON would have to escape.
        EXPECT_EQ(reply.body, "{\"text\":\"" + std::string(fake_llm::FAKE_REPLY_TEXT) + "\"}");
    }
}
