// Audio uploads through the real `zarvex gateway`: a multipart body forwarded byte for byte
// with the client's Content-Type to a scripted provider, the built-in model's transcription,
// the refusals with their exact bodies (admission on a real redis-server) and a retry on the
// next target.

#include <gtest/gtest.h>

#include "core/hash/sha256.hpp"
#include "core/random.hpp"
#include "gateway/fake_llm/fake_llm.hpp"
#include "integration/gateway_fixture.hpp"
#include "support/scripted_provider.hpp"

using namespace zarvex::test;
using namespace std::chrono_literals;

namespace {

// Sends multipart uploads to a gateway process and compares what the client gets, and what the
// provider received, byte for byte. `SetUp` writes a configuration whose keys and routes each
// serve some test case, starts the gateway on a free port and waits until it answers; after that
// `post` can be used. The helpers at the top build the bodies, both well-formed and irregular
// ones. Providers record requests on a loop of their own, so tests poll those records before
// looking into a forwarded request, and a refusal is also checked by a record that stays empty.
constexpr const char* kTranscript = R"({"text":"hello from the provider"})";
// The same constant goes into the bodies and the Content-Type header, which must agree. Its mixed
// case makes a change of letter case on the way show up in the header comparisons.
constexpr const char* kBoundary = "zx-Bound4ry";

// An upload: the file part holds bytes that are neither UTF-8 nor free of CR LF, so any
// re-encoding or part rebuilding on the way would show.
std::string upload(const std::string& model, const std::string& extra_fields = "") {
    const std::string b = kBoundary;
    static const char kAudio[] = "RIFF\x24\x00\x00\x00WAVE\xff\xfe\r\n\r\n--not-the-boundary\x80\x00\x01";
    // The explicit length is needed because the data contains NULs: built from the pointer alone,
    // the string would end after five characters.
    const std::string audio(kAudio, sizeof kAudio);  // the closing NUL too
    // `extra_fields` goes right before the closing delimiter, so it must consist of complete parts
    // ending in CR LF, as `field` makes them.
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
           "Content-Type: audio/wav\r\n\r\n" + audio + "\r\n" +
           "--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n" + model + "\r\n" + extra_fields +
           "--" + b + "--\r\n";
}

std::string field(const std::string& name, const std::string& value) {
    return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
}

// A file part whose bytes end in a delimiter without the line break before it, and a model
// part after that: an RFC 2046 parser sees one file part holding all of it.
std::string hidden_model_part(const std::string& model) {
    // The second delimiter follows `RIFF` directly, so a plain search for the boundary finds a
    // model part that a line-based parser takes for audio. There is no closing delimiter; the
    // caller appends an `upload` to finish the body.
    return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.wav\"\r\n"
           "Content-Type: audio/wav\r\n\r\nRIFF--" + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n" + model + "\r\n";
}

// The scope id of a key of the configuration file (no id, no pepper).
std::string file_key_scope(const std::string& key) {
    // Takes the first 24 hex digits of the hash, so an id is 27 characters with its prefix. The
    // budget and rate-limit tables name keys by this id; if it differed from the gateway's own,
    // the quotas would apply to no key and the refusal cases would fail.
    return "vk_" + zarvex::core::hash::sha256_hex(std::string("\x1f") + key).substr(0, 24);
}

std::string header_of(const SeenRequest& seen, const std::string& name) {
    for (const auto& [k, v] : seen.headers) {
        std::string lower = k;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == name) return v;
    }
    return "<none>";
}

// The transcribing provider, one that is always busy, and one no route of the tests uses.
class Providers {
public:
    // All scripts are set before the loop starts, so no request can meet a provider without its
    // answer.
    Providers() : stt(loop_.io), busy(loop_.io), other(loop_.io) {
        ProviderScript ok;
        ok.pieces = {kTranscript};
        stt.set_script(ok);
        other.set_script(ok);
        ProviderScript down;
        down.status = 503;
        down.pieces = {R"({"error":"busy"})"};
        busy.set_script(down);
        loop_.start();
    }
    // The destructor body runs before any member is destroyed, so the loop has stopped by the time
    // the providers that use it go away.
    ~Providers() { loop_.stop(); }

private:
    // Must stay declared before the providers: members are initialised in declaration order, and
    // each provider takes `loop_.io` in its constructor.
    PeerLoop loop_;

public:
    ScriptedProvider stt;
    ScriptedProvider busy;
    ScriptedProvider other;
};

class PipelineAudio : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps tests that run at the same time out of each other's directories.
        dir_ = std::filesystem::temp_directory_path() / ("zarvex-audio-" + zarvex::core::random_hex(8));
        std::filesystem::create_directories(dir_);
        port_ = free_loopback_port();
        // Each provider gets an API key made from its name, so the Authorization header it
        // receives tells whose credential the gateway used: `stt` expects `Bearer sk-stt`.
        auto provider = [](const std::string& name, const ScriptedProvider& p) {
            return "[[providers]]\nname = \"" + name + "\"\nkind = \"openai\"\napi_key = \"sk-" + name +
                   "\"\napi_base = \"" + p.base() + "\"\n";
        };
        // A zero budget and an rpm of 0 make `vk-broke` and `vk-limited` fail on their first
        // request, with no earlier traffic needed. The route `flaky` lists the busy provider first
        // to force a retry, while `down` has nothing else to turn to. `whisper` names a different
        // upstream model, so a rewritten upload would be noticed. Zero backoff keeps the retries
        // quick.
        const std::string config =
            "[server]\nrequire_auth = true\n"
            "[retry]\nbase_backoff_ms = 0\n"
            "[[virtual_keys]]\nkey = \"vk-all\"\n"
            "[[virtual_keys]]\nkey = \"vk-other\"\nproviders = [\"other\"]\n"
            "[[virtual_keys]]\nkey = \"vk-whisper-only\"\nmodels = [\"whisper\"]\n"
            "[[virtual_keys]]\nkey = \"vk-broke\"\n"
            "[[virtual_keys]]\nkey = \"vk-limited\"\n" +
            provider("stt", providers_.stt) + provider("busy", providers_.busy) + provider("other", providers_.other) +
            "[[routes]]\nmodel = \"whisper\"\ntargets = [{ provider = \"stt\", model = \"whisper-large\" }]\n"
            "[[routes]]\nmodel = \"flaky\"\nstrategy = \"round_robin\"\n"
            "targets = [{ provider = \"busy\" }, { provider = \"stt\" }]\n"
            "[[routes]]\nmodel = \"down\"\ntargets = [{ provider = \"busy\" }]\n"
            "[[routes]]\nmodel = \"private\"\ntargets = [{ provider = \"stt\" }]\n"
            "advanced = { visibility = { allowed_team_ids = [\"team-x\"] } }\n"
            "[[routes]]\nmodel = \"variants-only\"\n"
            "variants = [{ name = \"v\", targets = [{ provider = \"stt\" }] }]\n"
            "[[budgets]]\nscope = \"key\"\nid = \"" + file_key_scope("vk-broke") + "\"\nlimit_usd = 0.0\n"
            "[[rate_limits]]\nscope = \"key\"\nid = \"" + file_key_scope("vk-limited") + "\"\nrpm = 0\n" +
            extra_config();
        const auto path = dir_ / "zarvex.toml";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the gateway is started with it.
        std::ofstream(path) << config;
        std::vector<std::string> args = {"--config", path.string(), "--host",      "127.0.0.1",
                                         "--port",   std::to_string(port_), "--redis-url", redis_.url()};
        gateway_ = std::make_unique<GatewayProcess>(dir_, args, std::vector<std::pair<std::string, std::string>>{});
        // The process needs time to start listening; without this wait the first request of a test
        // could find the port closed.
        ASSERT_TRUE(eventually([&] { return http_get(port_, "/healthz", 500ms).has_value(); })) << gateway_->log();
    }
    // Appended after the last rate-limit table, so an override must begin with a table header or
    // its settings would land in that table. It is called from `SetUp`, not the constructor, where
    // virtual dispatch would not reach the override.
    virtual std::string extra_config() const { return ""; }
    // The gateway ends before its directory is removed and while the providers still exist.
    // Passing `ec` keeps a failed removal from throwing, so leftovers do not fail a test.
    void TearDown() override {
        gateway_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // An empty `key` or `content_type` leaves that header out altogether, which is how the case
    // without credentials is made.
    RawReply post(const std::string& path, const std::string& body, const std::string& key = "vk-all",
                  const std::string& content_type = std::string("multipart/form-data; boundary=") + kBoundary) {
        std::vector<std::string> headers;
        if (!content_type.empty()) headers.push_back("Content-Type: " + content_type);
        if (!key.empty()) headers.push_back("Authorization: Bearer " + key);
        return raw_request(port_, "POST", path, headers, body);
    }

    RedisServer redis_;
    Providers providers_;
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<GatewayProcess> gateway_;
};

TEST_F(PipelineAudio, AnUploadReachesTheProviderByteForByteWithItsOwnContentType) {
    const std::string body = upload("whisper", field("response_format", "json"));
    for (const std::string path : {"/v1/audio/transcriptions", "/v1/audio/translations"}) {
        SCOPED_TRACE(path);
        // Both paths use the same gateway and provider, so without clearing, the second round
        // would find two recorded requests and the wait for exactly one would fail.
        providers_.stt.clear_seen();
        const RawReply r = post(path, body);
        EXPECT_EQ(r.status, 200) << r.body << gateway_->log();
        EXPECT_EQ(r.body, kTranscript);
        EXPECT_EQ(r.header("content-type").value_or("<none>"), "application/json");
        EXPECT_EQ(r.header("x-zarvex-provider").value_or("<none>"), "stt");
        EXPECT_EQ(r.header("x-zarvex-target").value_or("<none>"), "whisper-large");
        EXPECT_EQ(r.header("x-zarvex-model").value_or("<none>"), "whisper");
        EXPECT_EQ(r.header("x-zarvex-cache").value_or("<none>"), "MISS");
        ASSERT_TRUE(eventually([&] { return providers_.stt.seen().size() == 1; }));
        const SeenRequest& seen = providers_.stt.seen()[0];
        EXPECT_EQ(seen.target, path);
        EXPECT_EQ(seen.body, body) << "the upstream model of the target is not written into the upload";
        EXPECT_EQ(header_of(seen, "content-type"), std::string("multipart/form-data; boundary=") + kBoundary);
        // The client authenticated with `vk-all`; the provider must see its own configured key
        // instead.
        EXPECT_EQ(header_of(seen, "authorization"), "Bearer sk-stt");
    }
}

TEST_F(PipelineAudio, TheBuiltInModelTranscribesWithoutAProvider) {
    const std::string text(zarvex::gateway::fake_llm::FAKE_REPLY_TEXT);
    struct Case {
        std::string fields;
        std::string content_type;
        std::string body;
    };
    // Only `text` yields the bare text; `verbose_json` and a missing field give the same JSON
    // object. That object is put together by hand, which holds as long as the reply text needs no
    // JSON escaping.
    const std::vector<Case> cases = {
        {field("response_format", "text"), "text/plain; charset=utf-8", text},
        {field("response_format", "verbose_json"), "application/json", "{\"text\":\"" + text + "\"}"},
        {"", "application/json", "{\"text\":\"" + text + "\"}"},
    };
    for (const auto& c : cases) {
        // No route in the configuration names `fake-llm`, so a 200 shows that the model is
        // answered without a route lookup succeeding.
        const RawReply r = post("/v1/audio/transcriptions", upload("fake-llm", c.fields));
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("content-type").value_or("<none>"), c.content_type);
        EXPECT_EQ(r.body, c.body);
    }
    EXPECT_TRUE(providers_.stt.seen().empty());
}

TEST_F(PipelineAudio, RefusalsCarryTheirExactBodies) {
    const std::string multipart = std::string("multipart/form-data; boundary=") + kBoundary;
    // The part is named `model` but carries a filename, which makes it a file and not a form
    // field, so the model counts as missing.
    const std::string no_model = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"model\"; " +
                                 "filename=\"model\"\r\n\r\nwhisper\r\n--" + kBoundary + "--\r\n";
    struct Case {
        std::string name;
        std::string body;
        std::string key;
        std::string content_type;
        int status;
        std::string expected;
    };
    // Several cases also fix the order of checks: a missing model is reported even without
    // credentials, while an empty one passes that check and fails later as an unknown route. In
    // the case of two model fields, the first is one the key may use, so checking only that one
    // would let the request through. The quota cases have keys of their own and cannot disturb the
    // others.
    const std::vector<Case> cases = {
        {"not multipart", upload("whisper"), "vk-all", "application/json", 400,
         R"({"error":{"code":"invalid_content_type","message":"expected multipart/form-data body","param":null,"type":"invalid_request_error"}})"},
        {"boundary in capitals", upload("whisper"), "vk-all", std::string("multipart/form-data; BOUNDARY=") + kBoundary,
         400,
         R"({"error":{"code":"invalid_content_type","message":"expected multipart/form-data body","param":null,"type":"invalid_request_error"}})"},
        {"model only as a file part, before authentication", no_model, "", multipart, 400,
         R"({"error":{"code":"missing_required_parameter","message":"missing model field","param":"model","type":"invalid_request_error"}})"},
        {"no credentials", upload("whisper"), "", multipart, 401,
         R"({"error":{"code":null,"message":"missing api key","param":null,"type":"authentication_error"}})"},
        {"model outside the key's list", upload("flaky"), "vk-whisper-only", multipart, 403,
         R"({"error":{"code":"model_not_allowed","message":"model not allowed for this key","param":"model","type":"permission_error"}})"},
        {"budget spent", upload("whisper"), "vk-broke", multipart, 402,
         "{\"error\":{\"code\":\"insufficient_quota\",\"message\":\"budget exceeded for Key '" +
             file_key_scope("vk-broke") + "' (limit $0.00)\",\"param\":null,\"type\":\"insufficient_quota\"}}"},
        {"rate limited", upload("whisper"), "vk-limited", multipart, 429,
         "{\"error\":{\"code\":\"rate_limit_exceeded\",\"message\":\"rpm rate limit exceeded for Key '" +
             file_key_scope("vk-limited") + "' (limit 0/min)\",\"param\":null,\"type\":\"rate_limit_error\"}}"},
        {"no route", upload("gpt-unknown"), "vk-all", multipart, 404,
         R"({"error":{"code":"model_not_found","message":"no route for model 'gpt-unknown'","param":"model","type":"not_found_error"}})"},
        {"empty model", upload(""), "vk-all", multipart, 404,
         R"({"error":{"code":"model_not_found","message":"no route for model ''","param":"model","type":"not_found_error"}})"},
        {"route with variants only", upload("variants-only"), "vk-all", multipart, 503,
         R"({"error":{"code":null,"message":"route has no targets","param":null,"type":"overloaded_error"}})"},
        // A provider's parser keeps another model than the first: the key may use only "whisper".
        {"a second model field", upload("whisper", field("model", "flaky")), "vk-whisper-only", multipart, 400,
         R"({"error":{"code":"invalid_multipart_body","message":"more than one model field","param":"model","type":"invalid_request_error"}})"},
        {"a model part hidden in the file bytes", hidden_model_part("whisper") + upload("flaky"), "vk-whisper-only",
         multipart, 400,
         R"({"error":{"code":"invalid_multipart_body","message":"multipart delimiter not at the start of a line","param":null,"type":"invalid_request_error"}})"},
        {"route not visible to the key", upload("private"), "vk-all", multipart, 403,
         R"({"error":{"code":"model_not_allowed","message":"model is not visible to this key","param":"model","type":"permission_error"}})"},
        {"no provider of the route allowed", upload("whisper"), "vk-other", multipart, 403,
         R"({"error":{"code":"provider_not_allowed","message":"no provider on this route is allowed for this key","param":"model","type":"permission_error"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RawReply r = post("/v1/audio/transcriptions", c.body, c.key, c.content_type);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.body, c.expected);
        if (c.status == 429) {
            EXPECT_TRUE(r.header("retry-after").has_value());
        }
    }
    EXPECT_TRUE(providers_.stt.seen().empty());
    EXPECT_TRUE(providers_.other.seen().empty());
}

// Round robin starts with the busy provider, whose 503 moves the request on to `stt`. The upload
// must therefore still be intact after the first attempt has sent it.
TEST_F(PipelineAudio, AFailingTargetIsRetriedOnTheNextOneWithTheSameBytes) {
    const std::string body = upload("flaky");
    const RawReply r = post("/v1/audio/translations", body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, kTranscript);
    EXPECT_EQ(r.header("x-zarvex-provider").value_or("<none>"), "stt");
    ASSERT_TRUE(eventually([&] { return providers_.stt.seen().size() == 1 && providers_.busy.seen().size() == 1; }));
    EXPECT_EQ(providers_.busy.seen()[0].body, body);
    EXPECT_EQ(providers_.stt.seen()[0].body, body);
    auto page = http_get(port_, "/metrics");
    ASSERT_TRUE(page);
    // The fallback of -1 tells a metric missing from the page apart from one that is zero.
    EXPECT_EQ(metric_value(page->body, "zarvex_retries_total").value_or(-1), 1.0);
}

TEST_F(PipelineAudio, WhenNoTargetIsLeftTheClientGetsTheLastUpstreamAnswer) {
    // One busy target and retries left: the retry finds no other target, and the provider's
    // own 503 reaches the client rather than a "no target selected" of the gateway.
    const RawReply r = post("/v1/audio/transcriptions", upload("down"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"busy"})");
    EXPECT_EQ(r.header("x-zarvex-provider").value_or("<none>"), "busy");
    // Retries do not return to a target already tried, so the provider sees the upload once.
    EXPECT_EQ(providers_.busy.seen().size(), 1u);
}

// With the provider queues off the upload goes straight to the provider, just as unchanged.
class PipelineAudioUnqueued : public PipelineAudio {
protected:
    std::string extra_config() const override { return "[queue]\nenabled = false\n"; }
};

// Repeats the byte and Content-Type comparison for the path without queues, since the default
// configuration of the other tests does not switch them off.
TEST_F(PipelineAudioUnqueued, AnUploadReachesTheProviderUnchanged) {
    const std::string body = upload("whisper");
    const RawReply r = post("/v1/audio/transcriptions", body);
    EXPECT_EQ(r.status, 200) << r.body << gateway_->log();
    EXPECT_EQ(r.body, kTranscript);
    ASSERT_TRUE(eventually([&] { return providers_.stt.seen().size() == 1; }));
    EXPECT_EQ(providers_.stt.seen()[0].body, body);
    EXPECT_EQ(header_of(providers_.stt.seen()[0], "content-type"),
              std::string("multipart/form-data; boundary=") + kBoundary);
}

}  // namespace
