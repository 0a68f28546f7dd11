/*
 * Reads a route's tier policy out of its params, checks it and picks a tier for a body size.
 * `parse_complexity_policy` renders the JSON value back to text, decodes it through the two record
 * descriptions and passes the result to `validate_complexity_policy`. `select_complexity_tier`
 * does no checks itself and relies on the tier order which that validation enforces.
 */
#include "balancer/complexity.hpp"

#include <fmt/format.h>

#include <cctype>

#include "core/json/pull_reader.hpp"
#include "core/json/writer.hpp"
#include "core/text/whitespace.hpp"

namespace zarvex::balancer {

namespace cfg = core::config;

const cfg::RecordDesc<ComplexityTier>& ComplexityTier::describe() {
    static const cfg::RecordDesc<ComplexityTier> d{
        "ComplexityTier",
        {
            cfg::field<&ComplexityTier::name, void, cfg::required>("name"),
            // Optional by key; the positional form names all three values.
            cfg::field<&ComplexityTier::max_input_bytes, void, cfg::FieldOptions{cfg::Need::ArrayRequired}>(
                "max_input_bytes"),
            cfg::field<&ComplexityTier::route, void, cfg::required>("route"),
        }};
    return d;
}

const cfg::RecordDesc<ComplexityPolicy>& ComplexityPolicy::describe() {
    static const cfg::RecordDesc<ComplexityPolicy> d{
        "ComplexityPolicy", {cfg::field<&ComplexityPolicy::tiers, void, cfg::required>("tiers")}};
    return d;
}

// Bounds must rise strictly from tier to tier and only the last tier may lack one. Since selection
// takes the first tier that fits, a tier that broke this order could never be chosen: after a
// bound of 4000, one of 1000 would match nothing new. The route is only checked for being blank,
// not for existing.
core::Result<void, std::string> validate_complexity_policy(const ComplexityPolicy& policy) {
    const auto& tiers = policy.tiers;
    if (tiers.empty()) return core::Err{std::string("complexity policy must define at least one tier")};
    if (tiers.size() > kMaxComplexityTiers)
        return core::Err{fmt::format("complexity policy supports at most {} tiers", kMaxComplexityTiers)};
    // Needs no reset for an unbounded tier, because such a tier is either last or an error.
    std::optional<std::uint64_t> previous_bound;
    for (std::size_t i = 0; i < tiers.size(); ++i) {
        const ComplexityTier& t = tiers[i];
        if (core::text::is_blank(t.name)) return core::Err{fmt::format("complexity tier {} has an empty name", i)};
        for (std::size_t j = 0; j < i; ++j)
            if (tiers[j].name == t.name) return core::Err{fmt::format("complexity tier '{}' is duplicated", t.name)};
        if (core::text::is_blank(t.route))
            return core::Err{fmt::format("complexity tier '{}' has an empty route", t.name)};
        if (t.max_input_bytes) {
            if (*t.max_input_bytes == 0)
                return core::Err{fmt::format("complexity tier '{}' max_input_bytes must be greater than zero", t.name)};
            if (previous_bound && *t.max_input_bytes <= *previous_bound)
                return core::Err{fmt::format(
                    "complexity tier '{}' max_input_bytes must be greater than the preceding tier", t.name)};
            previous_bound = t.max_input_bytes;
        } else if (i + 1 != tiers.size()) {
            return core::Err{fmt::format("complexity tier '{}' is unbounded but not last", t.name)};
        }
    }
    return {};
}

namespace {

// The reader reports positions in the text it read; here that text is our own rendering
// of an already parsed value, so the position says nothing and is left out.
std::string without_position(std::string message) {
    // Searches from the end, so the same words earlier in the message, perhaps from a quoted
    // value, are kept.
    const auto at = message.rfind(" at line ");
    if (at == std::string::npos) return message;
    const std::string_view rest = std::string_view(message).substr(at + 9);
    const auto col = rest.find(" column ");
    if (col == std::string_view::npos) return message;
    auto digits = [](std::string_view s) {
        if (s.empty()) return false;
        for (char c : s)
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        return true;
    };
    if (digits(rest.substr(0, col)) && digits(rest.substr(col + 8))) message.resize(at);
    return message;
}

}  // namespace

core::Result<std::optional<ComplexityPolicy>, std::string> parse_complexity_policy(const cfg::JsonMap& params) {
    auto it = params.find(std::string(kComplexityParamKey));
    if (it == params.end()) return std::optional<ComplexityPolicy>{};
    const std::string text = core::json::to_text(it->second);
    core::json::PullReader reader(text);
    auto policy = cfg::read_json<ComplexityPolicy>(reader);
    if (!policy)
        return core::Err{fmt::format("{} must be a complexity policy object: {}", kComplexityParamKey,
                                     without_position(policy.error().message()))};
    // Validation messages pass through unchanged, without the key prefix that decoding errors get.
    if (auto valid = validate_complexity_policy(*policy); !valid) return core::Err{std::move(valid).error()};
    return std::optional<ComplexityPolicy>(std::move(*policy));
}

// The pointer refers into `policy.tiers`, so it is valid only while the policy lives and its tiers
// are not changed.
const ComplexityTier* select_complexity_tier(const ComplexityPolicy& policy, std::uint64_t body_bytes) {
    // Bounds are inclusive. With bounds 1000 and 4000, a body of 1000 bytes gets the first tier,
    // 1001 the second, and 4001 none.
    for (const ComplexityTier& t : policy.tiers)
        if (!t.max_input_bytes || *t.max_input_bytes >= body_bytes) return &t;
    return nullptr;
}

}  // namespace zarvex::balancer
