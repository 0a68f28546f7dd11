// Stored-response calls forwarded to the provider that created the response: the caller's
// scope, the origin's capabilities and provider key, the upstream path and query, and what
// a delete does to the registry. The provider is a scripted HTTP server on loopback.

#include <gtest/gtest.h>

#include <string>

#include "core/hash/sha256.hpp"
#include "gateway/auth/key_digest.hpp"
#include "gateway/handlers/handlers_fixture.hpp"
#include "gateway/lifecycle/lifecycle_forwarding.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::lifecycle;
using zarvex::gateway::testing::ProviderThread;
using zarvex::gateway::testing::ServedGateway;
using zarvex::test::ProviderScript;

namespace {

// Records stored responses directly in the registry of a served gateway, then calls them as a
// client and looks at what the scripted provider received. The provider has to exist before the
// gateway, whose configuration needs its address, and record() has to run before the call that
// names the id. A call is forwarded only if the caller's scope, the digest of the provider key and
// the capabilities in the record all fit. Requests pile up in seen() until clear_seen(), so the
// tests count them to prove that something was, or was not, sent.
constexpr const char* kNotFound =
    R"({"error":{"code":"response_not_found","message":"response not found","param":"response_id",)"
    R"("type":"not_found_error"}})";

// Keys required: "sk-a" and "sk-b"; the provider "up" at `base` with two keys.
std::string config(const std::string& base, const std::string& keys = "[{ key = \"up-1\" }, { key = \"up-2\" }]") {
    // Both arguments are pasted in as text: `keys` has to be a complete TOML array, and `base`
    // goes between quotes unescaped.
    return "[server]\nrequire_auth = true\nkey_pepper = \"pep\"\n"
           "[[virtual_keys]]\nkey = \"sk-a\"\n[[virtual_keys]]\nkey = \"sk-b\"\n"
           "[[providers]]\nname = \"up\"\nkind = \"openai\"\napi_base = \"" +
           base + "\"\napi_keys = " + keys + "\n";
}

// The pepper has to equal key_pepper in config(); with another one the recorded scope would not
// match the caller, and its own responses would answer 404.
std::string scope_of(const std::string& key) { return auth::compute_key_digest("pep", key); }

// Records `id` as created by "up" for the caller `key` with the provider key `provider_key`.
void record(state::GatewayState& state, const std::string& key, const std::string& id,
            std::optional<std::string> provider_key = std::string("up-2"), bool capable = true) {
    // One flag covers all operations: the origin supports either every one or none.
    responses::ResponseCapabilities caps{};
    caps.fill(capable);
    std::optional<std::string> digest;
    // The record holds a digest, not the key, and the gateway has to find the configured key that
    // matches it. No value stands for a response created without a provider key.
    if (provider_key) digest = zarvex::core::hash::sha256_hex(*provider_key);
    auto pending = prepare_response_origin(*state.stored_responses, scope_of(key), "up", "0", "gpt-x", digest, caps);
    // A fatal assertion leaves only this helper; the calling test would carry on without the
    // record.
    ASSERT_TRUE(pending);
    // The id is not passed on its own: it is taken from a serialized response body, so this one is
    // shaped like a provider's answer.
    nlohmann::json body = {{"id", id}, {"object", "response"}};
    record_response_ids(*state.stored_responses, *pending, false, body.dump());
}

// Names are compared exactly, so callers pass them in lower case. An absent header and an empty
// one both give "".
std::string header(const zarvex::test::SeenRequest& seen, const std::string& name) {
    for (const auto& [k, v] : seen.headers)
        if (k == name) return v;
    return "";
}

}  // namespace

TEST(LifecycleForwarding, EachOperationGoesToTheOriginWithItsKey) {
    ProviderThread provider;
    ServedGateway gw(config(provider->base("/")));  // a trailing "/" gives no double slash
    record(gw.state(), "sk-a", "resp_1");
    ProviderScript script;
    script.pieces = {R"({"id":"resp_1","object":"response"})"};
    // The provider sends an x-zarvex-provider of its own, which must not reach the client: the
    // gateway's value "up" is expected below.
    script.headers = {{"x-request-id", "req-up-1"}, {"x-zarvex-provider", "spoofed"}};
    provider->set_script(script);
    // %5F is an encoded "_": the id is decoded for the lookup and encoded afresh for the upstream
    // path, where "_" needs no escape. The query is passed on unchanged.
    const struct {
        const char* method;
        const char* target;
        const char* upstream_method;
        const char* upstream_target;
    } cases[] = {
        {"GET", "/v1/responses/resp_1", "GET", "/v1/responses/resp_1"},
        {"GET", "/v1/responses/resp%5F1", "GET", "/v1/responses/resp_1"},
        {"POST", "/v1/responses/resp_1/cancel", "POST", "/v1/responses/resp_1/cancel"},
        {"GET", "/v1/responses/resp_1/input_items?limit=5&order=asc", "GET",
         "/v1/responses/resp_1/input_items?limit=5&order=asc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Without this the requests of earlier rows would still be there, and the check for
        // exactly one would fail from the second row on.
        provider->clear_seen();
        const auto reply = gw.call(c.method, c.target, {"x-api-key: sk-a", "traceparent: 00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
                                   "{\"ignored\":true}");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"id":"resp_1","object":"response"})");
        EXPECT_EQ(reply.header("x-zarvex-provider").value_or(""), "up");
        EXPECT_EQ(reply.header("x-zarvex-target").value_or(""), "0");
        EXPECT_EQ(reply.header("x-zarvex-model").value_or(""), "gpt-x");
        EXPECT_EQ(reply.header("x-request-id").value_or("").empty(), false);
        ASSERT_EQ(provider->seen().size(), 1u);
        const auto& seen = provider->seen()[0];
        EXPECT_EQ(seen.method, c.upstream_method);
        EXPECT_EQ(seen.target, c.upstream_target);
        // Every row sends a body, even with GET, and none of it may be forwarded.
        EXPECT_EQ(seen.body, "");
        // up-2 is the second configured key: the recorded digest picks it, not the order in the
        // list.
        EXPECT_EQ(header(seen, "authorization"), "Bearer up-2");
        // 35 characters are the version "00-" and the 32 digits of the trace id. The span id after
        // them may differ from the caller's.
        EXPECT_EQ(header(seen, "traceparent").substr(0, 35), "00-0af7651916cd43dd8448eb211c80319c");
    }
}

TEST(LifecycleForwarding, UnknownForeignAndUnreachableResponsesAreOne404) {
    ProviderThread provider;
    ServedGateway gw(config(provider->base()));
    record(gw.state(), "sk-a", "resp_a");
    // "up-old" is not among the configured keys, so its digest matches none of them.
    record(gw.state(), "sk-a", "resp_gone_key", std::string("up-old"));
    record(gw.state(), "sk-a", "resp_keyless", std::nullopt);  // the provider has keys now
    for (const char* target : {"/v1/responses/never", "/v1/responses/resp_gone_key", "/v1/responses/resp_keyless"}) {
        SCOPED_TRACE(target);
        const auto reply = gw.call("GET", target, {"x-api-key: sk-a"});
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, kNotFound);
    }
    // "sk-b" is a valid key with another scope, and it gets the same answer as for an id that does
    // not exist.
    const auto foreign = gw.call("DELETE", "/v1/responses/resp_a", {"x-api-key: sk-b"});
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(foreign.body, kNotFound);
    const auto anonymous = gw.call("GET", "/v1/responses/resp_a");
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_TRUE(provider->seen().empty());
}

TEST(LifecycleForwarding, AnOriginWithoutTheCapabilityIsRefusedUnsent) {
    ProviderThread provider;
    ServedGateway gw(config(provider->base()));
    // The scope fits and "up-1" is a configured key, which leaves the missing capability as the
    // only reason for the refusal.
    record(gw.state(), "sk-a", "msg_1", std::string("up-1"), false);
    const auto reply = gw.call("POST", "/v1/responses/msg_1/cancel", {"x-api-key: sk-a"});
    EXPECT_EQ(reply.status, 501);
    EXPECT_EQ(reply.body,
              R"({"error":{"code":"response_lifecycle_unsupported","message":"response lifecycle operation is not )"
              R"(supported by the originating provider contract","param":null,"type":"api_error"}})");
    EXPECT_TRUE(provider->seen().empty());
}

TEST(LifecycleForwarding, ASuccessfulDeleteForgetsTheResponse) {
    ProviderThread provider;
    ServedGateway gw(config(provider->base()));
    record(gw.state(), "sk-a", "resp_d");
    ProviderScript failing;
    failing.status = 500;
    failing.pieces = {R"({"error":{"message":"try later"}})"};
    provider->set_script(failing);
    const auto refused = gw.call("DELETE", "/v1/responses/resp_d", {"x-api-key: sk-a"});
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, R"({"error":{"message":"try later"}})");
    ProviderScript ok;
    ok.pieces = {R"({"id":"resp_d","deleted":true})"};
    provider->set_script(ok);
    // This succeeds only because the failed delete before it left the record in place.
    EXPECT_EQ(gw.call("DELETE", "/v1/responses/resp_d", {"x-api-key: sk-a"}).status, 200);
    EXPECT_EQ(provider->seen().size(), 2u);
    const auto after = gw.call("GET", "/v1/responses/resp_d", {"x-api-key: sk-a"});
    EXPECT_EQ(after.status, 404);
    EXPECT_EQ(after.body, kNotFound);
    // Still two: the 404 after the delete comes from the gateway itself, without asking the
    // provider.
    EXPECT_EQ(provider->seen().size(), 2u);
}

TEST(LifecycleForwarding, AnIdCannotChangeTheUpstreamPath) {
    // Everything that could end or split the path segment is escaped: "/" as %2F, "?" as %3F, "="
    // as %3D and "#" as %23. The dots stay but cannot climb without a bare slash.
    EXPECT_EQ(lifecycle::upstream_response_path(responses::ResponseLifecycleOp::retrieve, "../../admin?x=1#f"),
              "/v1/responses/..%2F..%2Fadmin%3Fx%3D1%23f");
    EXPECT_EQ(lifecycle::upstream_response_path(responses::ResponseLifecycleOp::input_items, "resp_1"),
              "/v1/responses/resp_1/input_items");
    ProviderThread provider;
    ServedGateway gw(config(provider->base()));
    record(gw.state(), "sk-a", "../files?purpose=x");
    // The encoded %3F belongs to the id, and the first bare "?" starts the query. The id decodes
    // to "../files?purpose=x" and goes out with its "=" escaped as well, while "limit=1" stays a
    // query.
    ASSERT_EQ(gw.call("GET", "/v1/responses/..%2Ffiles%3Fpurpose=x?limit=1", {"x-api-key: sk-a"}).status, 200);
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(provider->seen().size(), 1u);
    EXPECT_EQ(provider->seen()[0].target, "/v1/responses/..%2Ffiles%3Fpurpose%3Dx?limit=1");
}

TEST(LifecycleForwarding, AFailedSendIsAnUpstreamError) {
    // Relies on nothing listening on port 1 of loopback, so that the connection itself fails.
    ServedGateway gw(config("http://127.0.0.1:1"));
    record(gw.state(), "sk-a", "resp_x");
    const auto reply = gw.call("GET", "/v1/responses/resp_x", {"x-api-key: sk-a"});
    EXPECT_EQ(reply.status, 502);
    EXPECT_NE(reply.body.find("\"type\":\"overloaded_error\""), std::string::npos) << reply.body;
}
