#pragma once
// Token usage, finish reasons and the answering model as a response body reports them, the
// cost of a response, and the usage records that feed the budget and rate-limit counters.
//
// The readers see the body the client received, in the client's dialect: chat completions
// ("prompt_tokens", "completion_tokens", "prompt_tokens_details"), Responses ("input_tokens",
// "output_tokens", "input_tokens_details", in a stream under "response") and Messages
// ("input_tokens" without the cache reads and writes, which come as
// "cache_read_input_tokens" and "cache_creation_input_tokens", in a stream partly under
// "message"). Counts are merged by maximum, so the partial usage objects of a stream
// combine; prompt tokens always include cached input.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/config/price_records.hpp"

namespace zarvex::gateway::pipeline {

struct UsageTotals {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
    std::uint32_t cache_read_tokens = 0;
    std::uint32_t cache_creation_tokens = 0;

    bool operator==(const UsageTotals&) const = default;
};

// Merges the usage objects of one JSON value ("usage", "/message/usage",
// "/response/usage") into `totals`. For an object without "prompt_tokens", the prompt is
// "input_tokens" plus "cache_read_input_tokens" and "cache_creation_input_tokens" (zero in
// Responses usage, which holds no such members). Cache reads: "cache_read_input_tokens",
// else "prompt_tokens_details.cached_tokens", else "input_tokens_details.cached_tokens".
// Anything but a non-negative integer is ignored; sums saturate at the 32-bit maximum.
void extract_usage(UsageTotals& totals, const nlohmann::json& value);
// The same for the JSON document `text` (a leading byte-order mark skipped), read without
// building its tree. A document that does not parse, or nests deeper than `depth_limit`
// containers, reports nothing.
void scan_document_usage(UsageTotals& totals, std::string_view text, std::size_t depth_limit);
// The same without first looking for "usage" or a backslash in `text`: for a text the caller
// found one in (a stream line its search stopped at), or one that most likely names it (a
// whole answer), where the look only adds a pass over the bytes.
void scan_named_document_usage(UsageTotals& totals, std::string_view text, std::size_t depth_limit);
// The quick reading of `scan_named_document_usage` alone: true when it read the document
// through, its counts merged into `totals`; false (`totals` untouched) when it gave up, where
// `scan_document_usage` decides.
bool scan_quick_document_usage(UsageTotals& totals, std::string_view text, std::size_t depth_limit);
// For a document that parses and whose only member named "usage", "message" or "response"
// is one "usage" whose value starts at `at`: what `scan_document_usage` reads of it. False
// when the quick reading gives up (`totals` untouched); `scan_document_usage` then decides.
bool scan_member_usage(UsageTotals& totals, std::string_view text, std::size_t at, std::size_t depth_limit);

// Finish reasons by choice index (the "finish_reason" of each "choices" element) and the
// last reason (Messages "stop_reason", and the final "status" of a Responses answer or of
// its "response", or its "incomplete_details.reason"). True when anything was recorded.
bool extract_finish_reasons(std::map<std::uint64_t, std::string>& reasons, std::optional<std::string>& last,
                            const nlohmann::json& value);
// The reasons as one text: the map's in index order, else the last reason; joined with ",".
std::string finish_reasons_text(const std::map<std::uint64_t, std::string>& reasons,
                                const std::optional<std::string>& last);

// The non-empty "model" string; when the value has no "model" key, "/message/model".
std::optional<std::string> extract_response_model(const nlohmann::json& value);

// total_tokens, or prompt + completion (saturating) when the body reported no total.
std::uint32_t effective_total_tokens(const UsageTotals& totals);

// (C × output + K × cached + (P − K) × input) / 1,000,000 with P prompt, C completion and
// K = min(cache reads, P) tokens; cached input at the input price when the row has none.
double response_cost(const core::config::ModelPriceConfig& price, const UsageTotals& totals);

}  // namespace zarvex::gateway::pipeline
