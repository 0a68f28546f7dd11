#pragma once
// Who the caller is: the virtual key presented in "authorization: Bearer ..." or
// "x-api-key", found in the runtime's key table by its peppered digest. The answer is the
// caller's `KeyIdentity`, an anonymous caller (no keys configured and none demanded), or a
// 401 refusal.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/config/access_records.hpp"
#include "core/config/timestamp.hpp"
#include "gateway/auth/refusal.hpp"
#include "net/http/request.hpp"

namespace zarvex::gateway::runtime {
struct CompiledRuntime;
}  // namespace zarvex::gateway::runtime

namespace zarvex::gateway::metrics {
class GatewayMetrics;
}  // namespace zarvex::gateway::metrics

namespace zarvex::gateway::auth {


// The resolved caller: an owned copy of its key record, taken per request. Keys of the
// configuration file carry no id and no tenancy ids (all empty).
struct KeyIdentity : core::config::VirtualKeyRecord {
    // The identity under which the key's data is kept apart from other keys' (stored
    // responses, per-key cache scope, rate-limit and budget counters): the key's `id`, or,
    // for a key without one, "vk_" followed by the first 24 hex digits of its digest, so
    // that no two file keys share a scope.
    std::string scope_id;
};

// The stable scope of a key: `id`, else "vk_" + the first 24 characters of `key_hash`.
std::string key_scope_id(const core::config::VirtualKeyRecord& record);

// No keys configured and none demanded.
struct AnonymousCaller {
    bool operator==(const AnonymousCaller&) const = default;
};

using Credentials = std::variant<KeyIdentity, AnonymousCaller, AccessRefusal>;

// What resolution reads besides the runtime and the headers.
struct CredentialContext {
    bool managed = false;               // a snapshot URL was given at start-up
    metrics::GatewayMetrics* metrics = nullptr;  // counts `zarvex_auth_failures_total`; may be null
    core::config::Timestamp now;        // UTC wall clock, for `expires_at`
};

// The current UTC wall-clock time, to the nanosecond.
core::config::Timestamp utc_now();

// The presented key: "authorization" when it is header text starting with exactly
// "Bearer " (the rest, untrimmed), else "x-api-key" when it is header text; none otherwise.
// Header text is visible ASCII (0x20-0x7E) and tab.
std::optional<std::string_view> presented_key(const net::http::Fields& headers);

// Every refusal is 401 without code and param, and adds 1 to `zarvex_auth_failures_total`.
Credentials resolve_credentials(const runtime::CompiledRuntime& runtime, const net::http::Fields& headers,
                                const CredentialContext& context);
// The same with the caller's identity written into `identity` (left as it is for an anonymous
// caller or a refusal): the refusal, or nothing.
std::optional<AccessRefusal> resolve_credentials(const runtime::CompiledRuntime& runtime,
                                                 const net::http::Fields& headers, const CredentialContext& context,
                                                 std::optional<KeyIdentity>& identity);
// The same at the current time; `metrics` may be null.
Credentials resolve_credentials(const runtime::CompiledRuntime& runtime, const net::http::Fields& headers, bool managed,
                                metrics::GatewayMetrics* metrics);

}  // namespace zarvex::gateway::auth
