// Credential resolution: presented key texts against a key table, the anonymous cases, the
// expiry boundary, the failure counter and what a resolved key shares with its runtime.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/config/loading.hpp"
#include "gateway/auth/credentials.hpp"
#include "gateway/auth/key_digest.hpp"
#include "gateway/metrics/gateway_metrics.hpp"
#include "gateway/runtime/compiled_runtime.hpp"
#include "gateway/state/compile_runtime.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::auth;
namespace config = zarvex::core::config;
using Fields = zarvex::net::http::Fields;

namespace {

// The runtime fixture and the digests of the expected keys must use the same pepper; with
// different ones no presented key would be found in the table.
constexpr const char* kPepper = "pep";
// The nonzero nanosecond part lets the expiry cases differ from this instant by a single
// nanosecond within the same second.
const config::Timestamp kNow = config::Timestamp::from_unix(1'800'000'000, 500);

// The record carries only the peppered digest, never the key text. Without further changes it is
// enabled, has no expiry, and its id stays empty unless one is passed.
config::VirtualKeyRecord record_for(const std::string& key, const std::string& id = {}) {
    config::VirtualKeyRecord r;
    r.key_hash = compute_key_digest(kPepper, key);
    r.id = id;
    return r;
}

// Files the record under its own digest, the value a presented key is looked up by. A second
// record with the same digest replaces the first. key_identity turns the plain record into the
// table's entry, which also has a scope id.
void add_key(runtime::CompiledRuntime& rt, const config::VirtualKeyRecord& r) {
    rt.virtual_keys.insert_or_assign(r.key_hash, key_identity(r));
}

std::shared_ptr<runtime::CompiledRuntime> runtime_with_keys() {
    auto rt = std::make_shared<runtime::CompiledRuntime>();
    rt->key_pepper = kPepper;
    // The empty key and the key with a leading space are real entries. They let the cases tell an
    // empty key from an absent one, and show that spaces within the key text are not trimmed.
    for (auto r : {record_for("sk-good", "key-1"), record_for(""), record_for(" sk space"), record_for("sk-x")}) {
        add_key(*rt, r);
    }
    auto disabled = record_for("sk-off");
    disabled.disabled = true;
    add_key(*rt, disabled);
    auto at_now = record_for("sk-expires-now");
    // An expiry equal to the current instant already counts as expired: a key is valid only while
    // now is strictly earlier than expires_at.
    at_now.expires_at = kNow;
    add_key(*rt, at_now);
    auto later = record_for("sk-expires-later");
    // One nanosecond past kNow, 501 against 500 in the same second, so a comparison of whole
    // seconds alone would wrongly refuse this key.
    later.expires_at = config::Timestamp::from_unix(kNow.seconds, kNow.nanos + 1);
    add_key(*rt, later);
    return rt;
}

// Inserts in list order and keeps repeated names, which the first-value check at the end of this
// file depends on.
Fields headers(std::vector<std::pair<std::string, std::string>> list) {
    Fields f;
    for (auto& [n, v] : list) f.insert(n, v);
    return f;
}

// "identity:<key>" for a resolved key, "anonymous", or "<status> <message>".
std::string outcome(const Credentials& c) {
    // caller_key gives null unless a key was resolved, so the anonymous and refused answers fall
    // through to the tests below. The final std::get throws if the answer is neither, which fails
    // the test.
    if (const KeyIdentity* id = caller_key(c)) return "identity:" + id->key_hash;
    if (std::holds_alternative<AnonymousCaller>(c)) return "anonymous";
    const auto& r = std::get<AccessRefusal>(c);
    // Every refusal seen through this helper must leave code and param unset, so the cases need to
    // compare only status and message.
    EXPECT_FALSE(r.code);
    EXPECT_FALSE(r.param);
    return std::to_string(r.status) + " " + std::string(r.message);
}

// Builds the same text as outcome does for a resolved key, so a match proves which record was
// found and not merely that some key was accepted.
std::string id_of(const std::string& key) { return "identity:" + compute_key_digest(kPepper, key); }

}  // namespace

TEST(ResolveCredentials, KeyTextsGiveIdentityOrExact401) {
    const std::shared_ptr<const runtime::CompiledRuntime> rt = runtime_with_keys();
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string expected;
    };
    // "Missing" means no key text could be taken from the headers, while "invalid" covers unknown,
    // disabled and expired keys alike, so the answer does not reveal which it was. With two
    // spaces, "Bearer  sk-good" loses only the seven characters of "Bearer " and leaves "
    // sk-good", whose digest is not in the table.
    const std::vector<Case> cases = {
        {"bearer key", {{"authorization", "Bearer sk-good"}}, id_of("sk-good")},
        {"x-api-key", {{"x-api-key", "sk-good"}}, id_of("sk-good")},
        {"bearer wins over x-api-key", {{"authorization", "Bearer sk-x"}, {"x-api-key", "sk-good"}}, id_of("sk-x")},
        // Header values reach the gateway without surrounding white space (the HTTP
        // parser strips it), so "Bearer " arrives as "Bearer": too short, no key.
        {"'Bearer ' arrives as 'Bearer'", {{"authorization", "Bearer "}}, "401 missing api key"},
        {"spaces inside the key are kept", {{"authorization", "Bearer  sk space"}}, id_of(" sk space")},
        {"a second space makes another key", {{"authorization", "Bearer  sk-good"}}, "401 invalid api key"},
        {"lower-case scheme is ignored", {{"authorization", "bearer sk-good"}}, "401 missing api key"},
        {"other scheme falls back to x-api-key", {{"authorization", "Basic abc"}, {"x-api-key", "sk-good"}},
         id_of("sk-good")},
        {"short authorization falls back", {{"authorization", "Bearer"}, {"x-api-key", "sk-x"}}, id_of("sk-x")},
        {"bad byte in authorization falls back", {{"authorization", "Bearer sk-good\x7f"}, {"x-api-key", "sk-x"}},
         id_of("sk-x")},
        {"tab is header text", {{"x-api-key", "sk\tgood"}}, "401 invalid api key"},
        {"x-api-key with 0x7F is absent", {{"x-api-key", "sk-good\x7f"}}, "401 missing api key"},
        {"x-api-key with a high byte is absent", {{"x-api-key", "sk-\xc3\xa9"}}, "401 missing api key"},
        {"empty x-api-key is the empty key", {{"x-api-key", ""}}, id_of("")},
        {"no header", {}, "401 missing api key"},
        {"unknown key", {{"x-api-key", "sk-nope"}}, "401 invalid api key"},
        {"disabled key", {{"x-api-key", "sk-off"}}, "401 invalid api key"},
        {"expires at this instant", {{"x-api-key", "sk-expires-now"}}, "401 invalid api key"},
        {"expires one nanosecond later", {{"x-api-key", "sk-expires-later"}}, id_of("sk-expires-later")},
    };
    for (const auto& c : cases) {
        // A fresh counter set for each case keeps the expected count at 0 or 1, whatever the
        // earlier cases did.
        metrics::GatewayMetrics metrics;
        const Credentials got = resolve_credentials(rt, headers(c.headers), CredentialContext{false, &metrics, kNow});
        EXPECT_EQ(outcome(got), c.expected) << c.what;
        const bool refused = std::holds_alternative<AccessRefusal>(got);
        // Both kinds of 401 count as a failure, exactly once each; a resolved key adds nothing.
        EXPECT_EQ(metrics.get(metrics::Counter::auth_failures_total), refused ? 1u : 0u) << c.what;
    }
}

TEST(ResolveCredentials, RepeatedKeysResolveAsFreshOnes) {
    // A worker resolves the same key again and again, then a key of the same length that
    // differs in its last byte, then the first key under another pepper.
    const RuntimeRef rt = runtime_with_keys();
    const std::shared_ptr<runtime::CompiledRuntime> repeppered = runtime_with_keys();
    // Only the pepper changes. The table still holds digests made with "pep", so "sk-good" now
    // hashes to a value that has no entry and is refused.
    repeppered->key_pepper = "other";
    // The order matters: each change of key or pepper follows a success with the other value, and
    // the last step returns to the first pair. If a digest is ever reused between calls, the reuse
    // must depend on the full key text and the pepper, or steps 2 and 4 would be accepted.
    const std::pair<RuntimeRef, std::string> steps[] = {
        {rt, "sk-good"}, {rt, "sk-good"}, {rt, "sk-gooe"}, {rt, "sk-good"}, {repeppered, "sk-good"}, {rt, "sk-good"},
    };
    const std::string expected[] = {id_of("sk-good"), id_of("sk-good"), "401 invalid api key",
                                    id_of("sk-good"), "401 invalid api key", id_of("sk-good")};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Credentials got = resolve_credentials(steps[i].first, headers({{"x-api-key", steps[i].second}}),
                                                    CredentialContext{false, nullptr, kNow});
        EXPECT_EQ(outcome(got), expected[i]) << i;
    }
}

TEST(ResolveCredentials, EmptyKeyTableIsAnonymousUnlessAKeyIsDemanded) {
    struct Case {
        // Three states: an explicit true or false decides alone, and an absent value leaves the
        // decision to the managed flag.
        std::optional<bool> require_auth;
        bool managed;
        bool send_key;
        std::string expected;
    };
    // An absent setting with managed set asks for a key, but an explicit false wins over managed.
    // When no key is demanded, a presented key is ignored and the caller stays anonymous rather
    // than being refused as unknown.
    const std::vector<Case> cases = {
        {std::nullopt, false, false, "anonymous"},
        {std::nullopt, false, true, "anonymous"},
        {std::nullopt, true, false, "401 missing api key"},
        {true, false, false, "401 missing api key"},
        {true, false, true, "401 missing api key"},  // a key is refused without being looked at
        {false, true, false, "anonymous"},
        {false, true, true, "anonymous"},
    };
    for (const auto& c : cases) {
        // The new runtime has no keys, which is the condition for both the anonymous answer and
        // the unconditional "missing" refusal.
        auto rt = std::make_shared<runtime::CompiledRuntime>();
        rt->require_auth = c.require_auth;
        const Fields h = c.send_key ? headers({{"authorization", "Bearer sk-good"}}) : Fields{};
        EXPECT_EQ(outcome(resolve_credentials(rt, h, CredentialContext{c.managed, nullptr, kNow})), c.expected)
            << "require_auth=" << (c.require_auth ? (*c.require_auth ? "true" : "false") : "absent")
            << " managed=" << c.managed << " key=" << c.send_key;
    }
}

TEST(ResolveCredentials, WithoutAGivenTimeAnExpiringKeyIsCheckedAgainstTheClock) {
    // No time in the context: a key that expired in 2001 is refused, one that expires in
    // 2200 and one that never does resolve.
    auto rt = std::make_shared<runtime::CompiledRuntime>();
    rt->key_pepper = kPepper;
    auto past = record_for("sk-past");
    past.expires_at = config::Timestamp::from_unix(1'000'000'000, 0);
    auto future = record_for("sk-future");
    future.expires_at = config::Timestamp::from_unix(7'258'118'400, 0);
    for (const auto& r : {past, future, record_for("sk-never")}) add_key(*rt, r);
    for (const auto& [key, expected] : {std::pair<std::string, std::string>{"sk-past", "401 invalid api key"},
                                        {"sk-future", id_of("sk-future")},
                                        {"sk-never", id_of("sk-never")}}) {
        // The default context has neither a time nor metrics, so expiry is compared with the real
        // clock and nothing is counted.
        EXPECT_EQ(outcome(resolve_credentials(rt, headers({{"x-api-key", key}}), CredentialContext{})), expected)
            << key;
        // The overload without a context must give the same answers, also with a null metrics
        // pointer.
        EXPECT_EQ(outcome(resolve_credentials(rt, headers({{"x-api-key", key}}), false, nullptr)), expected) << key;
    }
}

TEST(ResolveCredentials, ClockOverloadReadsManagedFlagAndCountsOnItsMetrics) {
    metrics::GatewayMetrics metrics;
    const RuntimeRef rt = std::make_shared<runtime::CompiledRuntime>();
    EXPECT_EQ(outcome(resolve_credentials(rt, Fields{}, false, &metrics)), "anonymous");
    EXPECT_EQ(outcome(resolve_credentials(rt, Fields{}, true, &metrics)), "401 missing api key");
    // Of the two calls only the refused one counts; an anonymous caller is not a failure.
    EXPECT_EQ(metrics.get(metrics::Counter::auth_failures_total), 1u);
}

TEST(ResolveCredentials, IdentityIsTheRuntimesRecordWithItsScopeId) {
    auto rt = runtime_with_keys();
    auto db = record_for("sk-db", "db-7");
    db.team_id = "team-a";
    db.models = {"m1"};
    db.access_policy = config::ModelPolicy{{"m*"}, {}, {}, {}};
    add_key(*rt, db);
    const auto got = resolve_credentials(rt, headers({{"x-api-key", "sk-db"}}), CredentialContext{false, nullptr, kNow});
    const KeyIdentity* id = caller_key(got);
    ASSERT_TRUE(id);
    // Comparing addresses shows that the answer points into the runtime's table. An equal copy
    // would pass the field comparison below but fail here.
    EXPECT_EQ(id, &rt->virtual_keys.at(db.key_hash));  // shared, not copied
    // The cast compares only the configuration record part; the scope id belongs to the derived
    // identity and is checked separately.
    EXPECT_EQ(static_cast<const config::VirtualKeyRecord&>(*id), db);
    // A record that has an id uses it unchanged as its scope.
    EXPECT_EQ(id->scope_id, "db-7");
}

TEST(ResolveCredentials, ResolvedKeyOutlivesTheRuntimeItCameFrom) {
    // A configuration applied while a request runs drops the runtime the request resolved
    // its key in: the key, and so the runtime, stay as they were for that request.
    auto rt = runtime_with_keys();
    // A weak pointer observes the runtime's lifetime without prolonging it.
    const std::weak_ptr<const runtime::CompiledRuntime> watch = rt;
    KeyRef identity;
    // This form returns the refusal, so an empty result is the success case, and the identity
    // arrives through the last argument.
    ASSERT_FALSE(resolve_credentials(rt, headers({{"x-api-key", "sk-good"}}), CredentialContext{false, nullptr, kNow},
                                     identity));
    // Drops the test's own reference, leaving the resolved identity as what keeps the runtime
    // alive.
    rt.reset();
    ASSERT_TRUE(identity);
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(identity->key_hash, compute_key_digest(kPepper, "sk-good"));
    EXPECT_EQ(identity->scope_id, "key-1");
    identity.reset();
    // Releasing the identity must free the runtime. This fails if anything else, such as state
    // kept between calls, still holds a strong reference to it.
    EXPECT_TRUE(watch.expired());
}

TEST(ResolveCredentials, InPlaceFormWritesTheIdentityTheAnswerHolds) {
    // Into an identity held from before: a key replaces it with the runtime's record, and a
    // refusal or an anonymous caller leaves it as it was.
    auto rt = runtime_with_keys();
    auto db = record_for("sk-db", "db-7");
    db.team_id = "team-a";
    db.providers = {"p1"};
    add_key(*rt, db);
    // A runtime with an empty key table and no settings, so its callers are anonymous even when
    // they send a key.
    const RuntimeRef open = std::make_shared<runtime::CompiledRuntime>();
    struct Case {
        RuntimeRef rt;
        const char* key;
    };
    // Two keys that resolve, one unknown, one disabled, and one anonymous caller, so both the
    // replacing and the untouched outcome are covered.
    const Case cases[] = {{rt, "sk-db"}, {rt, "sk-good"}, {rt, "sk-nope"}, {rt, "sk-off"}, {open, "sk-db"}};
    for (const Case& c : cases) {
        const Fields h = headers({{"x-api-key", c.key}});
        // The form that returns the whole answer serves as the reference for the in-place form,
        // called below with the same input.
        const Credentials answer = resolve_credentials(c.rt, h, CredentialContext{false, nullptr, kNow});
        // Marker values that no record in the tables has, so any write to the held identity
        // becomes visible.
        KeyIdentity before;
        before.key_hash = "earlier";
        before.org_id = "org-earlier";
        before.scope_id = "scope-earlier";
        KeyRef identity = std::make_shared<const KeyIdentity>(before);
        const auto refused = resolve_credentials(c.rt, h, CredentialContext{false, nullptr, kNow}, identity);
        ASSERT_TRUE(identity) << c.key;
        if (const KeyIdentity* want = caller_key(answer)) {
            EXPECT_FALSE(refused) << c.key;
            EXPECT_EQ(static_cast<const config::VirtualKeyRecord&>(*identity),
                      static_cast<const config::VirtualKeyRecord&>(*want))
                << c.key;
            EXPECT_EQ(identity->scope_id, want->scope_id) << c.key;
        } else {
            // An anonymous caller also gives an empty result, just as a resolved key does. Callers
            // of this form cannot tell the two apart by the return value, and an identity held
            // from before remains in place, so what they pass in matters.
            EXPECT_EQ(refused.has_value(), std::holds_alternative<AccessRefusal>(answer)) << c.key;
            if (refused) {
                EXPECT_EQ(refused->message, std::get<AccessRefusal>(answer).message) << c.key;
            }
            EXPECT_EQ(static_cast<const config::VirtualKeyRecord&>(*identity),
                      static_cast<const config::VirtualKeyRecord&>(before))
                << c.key;
            EXPECT_EQ(identity->scope_id, "scope-earlier") << c.key;
        }
    }
}

TEST(ResolveCredentials, FileKeysGetDistinctStableScopeIds) {
    // Two file keys: no ids at all, yet each has a scope of its own, the same on every
    // request and after a recompilation.
    auto cfg = config::parse_config(
        "[server]\nkey_pepper = \"p\"\n[[virtual_keys]]\nkey = \"sk-a\"\n[[virtual_keys]]\nkey = \"sk-b\"\n");
    ASSERT_TRUE(cfg);
    // Compiles the configuration anew on each call, so equal results for one key show that its
    // scope does not depend on a particular runtime.
    auto scope = [&](const char* key) {
        const RuntimeRef rt =
            std::make_shared<const runtime::CompiledRuntime>(state::compile_runtime(*cfg, state::CompileContext{}));
        const auto got = resolve_credentials(rt, headers({{"x-api-key", key}}), CredentialContext{false, nullptr, kNow});
        const KeyIdentity* id = caller_key(got);
        if (!id) {
            // The fatal assertion macros return without a value and cannot be used in a lambda
            // that returns a string, so the failure is recorded and an empty scope handed back.
            ADD_FAILURE() << key;
            return std::string();
        }
        // The scope cannot come from an id or a team here, since both are empty for keys read from
        // the file.
        EXPECT_EQ(id->id, "");
        EXPECT_EQ(id->team_id, "");
        return id->scope_id;
    };
    const std::string a = scope("sk-a"), b = scope("sk-b");
    EXPECT_NE(a, b);
    EXPECT_EQ(a, scope("sk-a"));
    // With no id, the scope is "vk_" plus the first 24 characters of the key's digest, 27
    // characters in all. It therefore changes if either the key or the pepper does.
    EXPECT_EQ(a, "vk_" + compute_key_digest("p", "sk-a").substr(0, 24));
}

TEST(ResolveCredentials, PresentedKeyIsAViewOfTheHeader) {
    // The header name matches regardless of case. The result views the header's storage, so the
    // fields must outlive it; here the temporary lives until the comparison is done.
    EXPECT_EQ(presented_key(headers({{"Authorization", "Bearer k"}})), std::optional<std::string_view>("k"));
    EXPECT_EQ(presented_key(headers({{"authorization", "Bearer a"}, {"authorization", "Bearer b"}})),
              std::optional<std::string_view>("a"));  // first value
    // The scheme must be followed by a space; a tab in its place means no key is presented.
    EXPECT_FALSE(presented_key(headers({{"authorization", "Bearer\tk"}})));
}
