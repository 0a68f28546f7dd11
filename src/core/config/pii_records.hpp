#pragma once
// The PII sanitizer section: the de-identification service, its restorer, and when each
// leg of an exchange is sanitized or restored.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/codec.hpp"
#include "core/config/guardrail_records.hpp"
#include "core/config/webhook_records.hpp"

namespace zarvex::core::config {

enum class PiiDirection { Request, Response, Both };
template <>
struct EnumTraits<PiiDirection> {
    static constexpr std::array<std::string_view, 3> texts{"request", "response", "both"};
};

enum class PiiRestoration { Never, TrustedDownstream, CallerAuthorized };
template <>
struct EnumTraits<PiiRestoration> {
    static constexpr std::array<std::string_view, 3> texts{"never", "trusted_downstream", "caller_authorized"};
};

struct PiiSanitizerConfig {
    bool enabled = false;
    std::string url;          // trimmed before use
    std::string restore_url;  // trimmed before use; required unless restoration is never
    PiiDirection direction = PiiDirection::Request;
    PiiRestoration restoration = PiiRestoration::Never;
    StreamingPostCallMode streaming = StreamingPostCallMode::Reject;
    std::uint64_t timeout_ms = 5000;
    std::uint32_t max_retries = 0;
    FailureMode failure_mode = FailureMode::FailOpen;
    std::uint64_t max_body_bytes = 262144;
    std::vector<std::string> entities;
    std::optional<WebhookAuth> auth;

    static const RecordDesc<PiiSanitizerConfig>& describe();
    bool operator==(const PiiSanitizerConfig&) const = default;
};

// Header of a request that asks for restoration under caller_authorized.
inline constexpr std::string_view kPiiRestoreHeader = "x-zarvex-pii-restore";
// "true", "yes" or "1", in any letter case, after trimming white space.
bool pii_restore_header_value_is_true(std::string_view value);

}  // namespace zarvex::core::config
