#include "gateway/pipeline/usage.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "core/json/access.hpp"

namespace zarvex::gateway {
namespace {

using Value = nlohmann::json;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// A non-negative integer member, as a count.
std::optional<std::uint64_t> count_at(const Value* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}
std::optional<std::uint64_t> count_member(const Value& obj, std::string_view key) {
    return count_at(core::json::member(obj, key));
}

void merge_max(std::uint32_t& slot, std::optional<std::uint64_t> value) {
    if (value) slot = std::max(slot, static_cast<std::uint32_t>(std::min(*value, kU32Max)));
}

std::optional<std::uint64_t> saturating_sum(std::initializer_list<std::optional<std::uint64_t>> parts) {
    std::uint64_t sum = 0;
    for (const auto& p : parts) {
        if (p) sum = std::min(sum + std::min(*p, kU32Max), kU32Max);
    }
    return sum;
}

void merge_usage_object(UsageTotals& t, const Value& usage) {
    const auto cache_read = count_member(usage, "cache_read_input_tokens");
    const auto cache_creation = count_member(usage, "cache_creation_input_tokens");
    if (auto prompt = count_member(usage, "prompt_tokens")) {
        merge_max(t.prompt_tokens, prompt);
    } else if (auto input = count_member(usage, "input_tokens")) {
        // Messages usage counts cache reads and writes apart from its input tokens.
        merge_max(t.prompt_tokens, saturating_sum({input, cache_read, cache_creation}));
    }
    auto completion = count_member(usage, "completion_tokens");
    merge_max(t.completion_tokens, completion ? completion : count_member(usage, "output_tokens"));
    merge_max(t.total_tokens, count_member(usage, "total_tokens"));
    if (cache_read) {
        merge_max(t.cache_read_tokens, cache_read);
    } else if (auto cached = count_at(core::json::pointer(usage, "/prompt_tokens_details/cached_tokens"))) {
        merge_max(t.cache_read_tokens, cached);
    } else {
        merge_max(t.cache_read_tokens, count_at(core::json::pointer(usage, "/input_tokens_details/cached_tokens")));
    }
    merge_max(t.cache_creation_tokens, cache_creation);
}

bool is_final_status(std::string_view s) {
    return s == "completed" || s == "failed" || s == "incomplete" || s == "cancelled";
}

const std::string* non_empty_string(const Value* v) {
    return v && v->is_string() && !v->get_ref<const std::string&>().empty() ? &v->get_ref<const std::string&>()
                                                                            : nullptr;
}

}  // namespace

void extract_usage(UsageTotals& totals, const Value& value) {
    constexpr std::array<std::string_view, 3> kUsagePlaces = {"/usage", "/message/usage", "/response/usage"};
    for (std::string_view place : kUsagePlaces) {
        const Value* usage = core::json::pointer(value, place);
        if (usage && usage->is_object()) merge_usage_object(totals, *usage);
    }
}

bool extract_finish_reasons(std::map<std::uint64_t, std::string>& reasons, std::optional<std::string>& last,
                            const Value& value) {
    bool recorded = false;
    if (const Value* choices = core::json::member(value, "choices"); choices && choices->is_array()) {
        for (std::size_t pos = 0; pos < choices->size(); ++pos) {
            const Value& choice = (*choices)[pos];
            if (!choice.is_object()) continue;
            const std::string* reason = non_empty_string(core::json::member(choice, "finish_reason"));
            if (!reason) continue;
            reasons[count_member(choice, "index").value_or(pos)] = *reason;
            recorded = true;
        }
    }
    for (std::string_view place : {"/stop_reason", "/delta/stop_reason", "/message/stop_reason"}) {
        if (const std::string* reason = non_empty_string(core::json::pointer(value, place))) {
            last = *reason;
            recorded = true;
        }
    }
    for (const Value* obj : {&value, core::json::member(value, "response")}) {
        if (!obj || !obj->is_object()) continue;
        const Value* status = core::json::member(*obj, "status");
        if (!status || !status->is_string() || !is_final_status(status->get_ref<const std::string&>())) continue;
        const std::string* detail = non_empty_string(core::json::pointer(*obj, "/incomplete_details/reason"));
        last = detail ? *detail : status->get<std::string>();
        recorded = true;
    }
    return recorded;
}

std::string finish_reasons_text(const std::map<std::uint64_t, std::string>& reasons,
                                const std::optional<std::string>& last) {
    if (reasons.empty()) return last.value_or(std::string());
    std::string out;
    for (const auto& [index, reason] : reasons) {
        if (!out.empty()) out.push_back(',');
        out += reason;
    }
    return out;
}

std::optional<std::string> extract_response_model(const Value& value) {
    if (!value.is_object()) return std::nullopt;
    if (value.contains("model")) {
        if (const std::string* model = non_empty_string(core::json::member(value, "model"))) return *model;
        return std::nullopt;
    }
    if (const std::string* model = non_empty_string(core::json::pointer(value, "/message/model"))) return *model;
    return std::nullopt;
}

std::uint32_t effective_total_tokens(const UsageTotals& t) {
    if (t.total_tokens != 0) return t.total_tokens;
    return static_cast<std::uint32_t>(*saturating_sum({t.prompt_tokens, t.completion_tokens}));
}

double response_cost(const core::config::ModelPriceConfig& price, const UsageTotals& t) {
    const double prompt = t.prompt_tokens;
    const double cached = std::min(t.cache_read_tokens, t.prompt_tokens);
    const double cached_price = price.cached_input_per_mtok.value_or(price.input_per_mtok);
    return (t.completion_tokens * price.output_per_mtok + cached * cached_price +
            (prompt - cached) * price.input_per_mtok) /
           1'000'000.0;
}

}  // namespace zarvex::gateway
