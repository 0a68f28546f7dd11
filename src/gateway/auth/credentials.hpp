#pragma once
// Who the caller is: the virtual key presented in "authorization: Bearer ..." or
// "x-api-key", found in the runtime's key table by its peppered digest. The answer is the
// caller's key (`KeyRef`), an anonymous caller (no keys configured and none demanded), or a
// 401 refusal.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/config/access_records.hpp"
#include "core/config/timestamp.hpp"
#include "gateway/auth/key_identity.hpp"
#include "gateway/auth/refusal.hpp"
#include "net/http/request.hpp"

namespace zarvex::gateway::runtime {
struct CompiledRuntime;
}  // namespace zarvex::gateway::runtime

namespace zarvex::gateway::metrics {
class GatewayMetrics;
}  // namespace zarvex::gateway::metrics

namespace zarvex::gateway::auth {

// The resolved caller: its key in the table of the runtime it was found in, sharing that
// runtime's ownership. The runtime stays alive as long as the reference does, so a
// configuration applied while a request runs changes nothing the request resolved.
using KeyRef = std::shared_ptr<const KeyIdentity>;

// No keys configured and none demanded.
struct AnonymousCaller {
    bool operator==(const AnonymousCaller&) const = default;
};

using Credentials = std::variant<KeyRef, AnonymousCaller, AccessRefusal>;  // a KeyRef is never null

// The caller's key; null for an anonymous caller or a refusal.
inline const KeyIdentity* caller_key(const Credentials& credentials) {
    const KeyRef* key = std::get_if<KeyRef>(&credentials);
    return key ? key->get() : nullptr;
}

// What resolution reads besides the runtime and the headers.
struct CredentialContext {
    bool managed = false;               // a snapshot URL was given at start-up
    metrics::GatewayMetrics* metrics = nullptr;  // counts `zarvex_auth_failures_total`; may be null
    // UTC wall clock, for `expires_at`; none: `utc_now()`, read only for a key that expires.
    std::optional<core::config::Timestamp> now;
};

// The current UTC wall-clock time, to the nanosecond.
core::config::Timestamp utc_now();

// The presented key: "authorization" when it is header text starting with exactly
// "Bearer " (the rest, untrimmed), else "x-api-key" when it is header text; none otherwise.
// Header text is visible ASCII (0x20-0x7E) and tab.
std::optional<std::string_view> presented_key(const net::http::Fields& headers);

// Every refusal is 401 without code and param, and adds 1 to `zarvex_auth_failures_total`.
using RuntimeRef = std::shared_ptr<const runtime::CompiledRuntime>;
Credentials resolve_credentials(const RuntimeRef& runtime, const net::http::Fields& headers,
                                const CredentialContext& context);
// The same with the caller's key written into `identity` (left as it is for an anonymous
// caller or a refusal): the refusal, or nothing.
std::optional<AccessRefusal> resolve_credentials(const RuntimeRef& runtime, const net::http::Fields& headers,
                                                 const CredentialContext& context, KeyRef& identity);
// The same at the current time (read when the key expires); `metrics` may be null.
Credentials resolve_credentials(const RuntimeRef& runtime, const net::http::Fields& headers, bool managed,
                                metrics::GatewayMetrics* metrics);

}  // namespace zarvex::gateway::auth
