/*
 * Resolves a request's headers to a key record, an anonymous caller or a 401. The presented text
 * is hashed with the runtime's pepper, through a memo held per worker, and the digest is looked up
 * in the runtime's key table; the record found must then be neither disabled nor expired. The
 * overloads returning `Credentials` wrap the one that writes into `identity`, and its refusals go
 * through one helper that counts them.
 */
#include "gateway/auth/credentials.hpp"

#include <chrono>
#include <string>

#include <openssl/crypto.h>

#include "gateway/auth/key_digest.hpp"
#include "gateway/edge/headers.hpp"
#include "gateway/metrics/gateway_metrics.hpp"
#include "gateway/runtime/compiled_runtime.hpp"
#include "net/async/worker_local.hpp"

namespace zarvex::gateway::auth {

namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr AccessRefusal kMissingKey{401, "missing api key", std::nullopt, std::nullopt};
constexpr AccessRefusal kInvalidKey{401, "invalid api key", std::nullopt, std::nullopt};

struct PresentedKey {
    std::string pepper;
    std::string key;
};
// A client sends the same key request after request, so each worker keeps the last key it
// hashed and its digest.
struct PresentedKeyDigests : net::WorkerCache<PresentedKey, std::string> {};

// The digest of a presented key, kept by this worker until its next miss; keys are compared
// in constant time.
const std::string& presented_key_digest(std::string_view pepper, std::string_view key) {
    auto& digests = net::worker_local<PresentedKeyDigests>();
    if (const std::string* digest = digests.find([&](const PresentedKey& last) {
            // The size test must come first: CRYPTO_memcmp reads `key.size()` bytes from both
            // buffers. The pepper is part of the match, so a runtime with another pepper misses
            // instead of getting a digest made under the old one.
            return key.size() == last.key.size() && pepper == last.pepper &&
                   CRYPTO_memcmp(key.data(), last.key.data(), key.size()) == 0;
        }))
        return *digest;
    return digests.keep(PresentedKey{std::string(pepper), std::string(key)}, compute_key_digest(pepper, key));
}

AccessRefusal refuse(const CredentialContext& ctx, const AccessRefusal& refusal) {
    if (ctx.metrics) ctx.metrics->inc(metrics::Counter::auth_failures_total);
    return refusal;
}

}  // namespace

std::string key_scope_id(const core::config::VirtualKeyRecord& record) {
    if (!record.id.empty()) return record.id;
    // `substr` stops at the end of the text, so a hash shorter than 24 characters is used whole.
    return "vk_" + record.key_hash.substr(0, 24);
}

KeyIdentity key_identity(core::config::VirtualKeyRecord record) {
    KeyIdentity key{std::move(record), {}};
    // Read from `key`, not from `record`, which has been moved from by now.
    key.scope_id = key_scope_id(key);
    return key;
}

core::config::Timestamp utc_now() {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t rem = ns % 1'000'000'000;
    // Division truncates toward zero, so -1 ns gives secs 0 and rem -1; the correction makes that
    // secs -1 and rem 999999999.
    if (rem < 0) {  // before 1970: keep nanos in 0..999999999
        rem += 1'000'000'000;
        --secs;
    }
    return core::config::Timestamp::from_unix(secs, static_cast<std::uint32_t>(rem));
}

std::optional<std::string_view> presented_key(const net::http::Fields& headers) {
    // Another scheme, or "bearer " in lower case, falls through to "x-api-key". "Bearer " with
    // nothing after it yields an empty key, which counts as presented.
    if (auto auth = edge::header_text(headers, "authorization"); auth && auth->starts_with(kBearer))
        return auth->substr(kBearer.size());
    return edge::header_text(headers, "x-api-key");
}

Credentials resolve_credentials(const RuntimeRef& runtime, const net::http::Fields& headers,
                                const CredentialContext& ctx) {
    KeyRef identity;
    // The refusal is tested first because `identity` stays null for a refusal and for an anonymous
    // caller alike.
    if (auto refused = resolve_credentials(runtime, headers, ctx, identity)) return *refused;
    if (identity) return identity;
    return AnonymousCaller{};
}

std::optional<AccessRefusal> resolve_credentials(const RuntimeRef& shared, const net::http::Fields& headers,
                                                 const CredentialContext& ctx, KeyRef& identity) {
    const runtime::CompiledRuntime& runtime = *shared;
    // With an empty table the headers are not read at all. A set `require_auth` overrides
    // `managed`: false with `managed` true still admits anonymous callers. Once keys exist,
    // neither is consulted and a key is required.
    if (runtime.virtual_keys.empty()) {
        const bool demanded = runtime.require_auth ? *runtime.require_auth : ctx.managed;
        if (demanded) return refuse(ctx, kMissingKey);
        return std::nullopt;
    }
    const std::optional<std::string_view> key = presented_key(headers);
    if (!key) return refuse(ctx, kMissingKey);
    // This refers into the worker's memo, so it is used at once, before another key can replace
    // it.
    const std::string& digest = presented_key_digest(runtime.key_pepper, *key);
    auto it = runtime.virtual_keys.find(digest);
    if (it == runtime.virtual_keys.end()) return refuse(ctx, kInvalidKey);
    const KeyIdentity& record = it->second;
    if (record.disabled) return refuse(ctx, kInvalidKey);
    // The expiry instant itself is already refused.
    if (record.expires_at && (ctx.now ? *ctx.now : utc_now()) >= *record.expires_at) return refuse(ctx, kInvalidKey);
    // The runtime's own record under the runtime's count: nothing is copied.
    identity = KeyRef(shared, &record);
    return std::nullopt;
}

Credentials resolve_credentials(const RuntimeRef& runtime, const net::http::Fields& headers, bool managed,
                                metrics::GatewayMetrics* metrics) {
    return resolve_credentials(runtime, headers, CredentialContext{managed, metrics, std::nullopt});
}

}  // namespace zarvex::gateway::auth
