#include "core/config/route_records.hpp"

#include <algorithm>

namespace zarvex::core::config {
namespace {

using TargetList = ListCodec<RecordCodec<Target>, Target>;
using VariantList = ListCodec<RecordCodec<Variant>, Variant>;
using RouteList = ListCodec<RecordCodec<ModelRoute>, ModelRoute>;

}  // namespace

// --- targets and variants ----------------------------------------------------------------

const RecordDesc<Target>& Target::describe() {
    using R = Target;
    static const RecordDesc<R> d{"Target",
                                 {
                                     field<&R::provider, void, required>("provider"),
                                     field<&R::model>("model"),
                                     field<&R::weight>("weight"),
                                 }};
    return d;
}
TomlResult<std::vector<Target>> read_targets_toml(const TomlValue& v) { return read_toml<std::vector<Target>>(v); }
Result<std::vector<Target>> read_targets_json(json::PullReader& r) { return read_json<std::vector<Target>>(r); }
void target_to_value(const std::vector<Target>& targets, json::Value& holder) {
    (void)put_value<TargetList>(holder, "targets", targets);
}
void write_target_json(json::TextWriter& w, const std::vector<Target>& targets) {
    w.key("targets");
    (void)TargetList::write_text(w, targets);
}

const RecordDesc<Variant>& Variant::describe() {
    using R = Variant;
    static const RecordDesc<R> d{"Variant",
                                 {
                                     field<&R::name, void, required>("name"),
                                     field<&R::weight>("weight"),
                                     field<&R::targets, void, required>("targets"),
                                     field<&R::params, JsonMapCodec>("params"),
                                 }};
    return d;
}
TomlResult<std::vector<Variant>> read_variants_toml(const TomlValue& v) { return read_toml<std::vector<Variant>>(v); }
Result<std::vector<Variant>> read_variants_json(json::PullReader& r) { return read_json<std::vector<Variant>>(r); }
void variants_to_value(const std::vector<Variant>& variants, json::Value& route) {
    (void)put_value<VariantList>(route, "variants", variants);
}
void write_variants_json(json::TextWriter& w, const std::vector<Variant>& variants) {
    w.key("variants");
    (void)VariantList::write_text(w, variants);
}

// --- parameter policy --------------------------------------------------------------------

TomlResult<ParamPolicyMode> read_param_policy_mode_toml(const TomlValue& v) { return read_toml<ParamPolicyMode>(v); }
Result<ParamPolicyMode> read_param_policy_mode_json(json::PullReader& r) { return read_json<ParamPolicyMode>(r); }

bool ParamPolicy::allows_override(std::string_view param) const {
    auto listed = [&](const std::vector<std::string>& names) {
        return std::find(names.begin(), names.end(), param) != names.end();
    };
    return mode == ParamPolicyMode::allow ? !listed(deny) : listed(allow);
}

const RecordDesc<ParamPolicy>& ParamPolicy::describe() {
    using R = ParamPolicy;
    static const RecordDesc<R> d{"ParamPolicy",
                                 {
                                     field<&R::mode>("mode"),
                                     field<&R::allow>("allow"),
                                     field<&R::deny>("deny"),
                                 }};
    return d;
}
TomlResult<ParamPolicy> read_param_policy_toml(const TomlValue& v) { return read_toml<ParamPolicy>(v); }
Result<ParamPolicy> read_param_policy_json(json::PullReader& r) { return read_json<ParamPolicy>(r); }
void param_policy_to_value(const ParamPolicy& p, json::Value& route) {
    (void)put_value<RecordCodec<ParamPolicy>>(route, "param_policy", p);
}
void write_param_policy_json(json::TextWriter& w, const ParamPolicy& p) {
    w.key("param_policy");
    (void)RecordCodec<ParamPolicy>::write_text(w, p);
}

// --- usage pricing and limits ------------------------------------------------------------

const RecordDesc<ModelUsagePricing>& ModelUsagePricing::describe() {
    using R = ModelUsagePricing;
    static const RecordDesc<R> d{"ModelUsagePricing",
                                 {
                                     field<&R::cache_write_per_mtok, void, omit_none>("cache_write_per_mtok"),
                                     field<&R::image_per_unit, void, omit_none>("image_per_unit"),
                                     field<&R::audio_input_per_minute, void, omit_none>("audio_input_per_minute"),
                                     field<&R::audio_output_per_minute, void, omit_none>("audio_output_per_minute"),
                                 }};
    return d;
}
TomlResult<ModelUsagePricing> read_model_usage_pricing_toml(const TomlValue& v) {
    return read_toml<ModelUsagePricing>(v);
}
Result<std::optional<ModelUsagePricing>> read_model_usage_pricing_json(json::PullReader& r) {
    return read_json<std::optional<ModelUsagePricing>>(r);
}

const RecordDesc<ModelLimits>& ModelLimits::describe() {
    using R = ModelLimits;
    static const RecordDesc<R> d{"ModelLimits",
                                 {
                                     field<&R::rpm, void, omit_none>("rpm"),
                                     field<&R::tpm, void, omit_none>("tpm"),
                                     field<&R::concurrency, void, omit_none>("concurrency"),
                                     field<&R::timeout_secs, void, omit_none>("timeout_secs"),
                                     field<&R::retries, void, omit_none>("retries"),
                                     field<&R::context_window, void, omit_none>("context_window"),
                                     field<&R::output_tokens, void, omit_none>("output_tokens"),
                                 }};
    return d;
}
TomlResult<ModelLimits> read_model_limits_toml(const TomlValue& v) { return read_toml<ModelLimits>(v); }
Result<ModelLimits> read_model_limits_json(json::PullReader& r) { return read_json<ModelLimits>(r); }

// --- advanced model settings -------------------------------------------------------------

const RecordDesc<AdvancedModelConfig>& AdvancedModelConfig::describe() {
    using R = AdvancedModelConfig;
    static const RecordDesc<R> d{"AdvancedModelConfig",
                                 {
                                     field<&R::model_type, void, omit_none>("model_type"),
                                     field<&R::capabilities>("capabilities"),
                                     field<&R::description, void, omit_none>("description"),
                                     field<&R::base_url, void, omit_none>("base_url"),
                                     field<&R::pricing, void, omit_none>("pricing"),
                                     field<&R::limits>("limits"),
                                     field<&R::insecure_tls>("insecure_tls"),
                                     field<&R::additional_fields, JsonMapCodec>("additional_fields"),
                                     field<&R::headers>("headers"),
                                     field<&R::locked_headers>("locked_headers"),
                                     field<&R::visibility>("visibility"),
                                     field<&R::guardrails>("guardrails"),
                                 }};
    return d;
}
TomlResult<AdvancedModelConfig> read_advanced_model_config_toml(const TomlValue& v) {
    return read_toml<AdvancedModelConfig>(v);
}
Result<AdvancedModelConfig> read_advanced_model_config_json(json::PullReader& r) {
    return read_json<AdvancedModelConfig>(r);
}
json::Value advanced_model_config_to_value(const AdvancedModelConfig& a) {
    json::Value v;
    (void)RecordCodec<AdvancedModelConfig>::to_value(a, v);
    return v;
}
void write_advanced_model_config_json(json::TextWriter& w, const AdvancedModelConfig& a) {
    (void)RecordCodec<AdvancedModelConfig>::write_text(w, a);
}
void headers_to_value(const HeaderMap& headers, json::Value& advanced) {
    (void)put_value<StringMapCodec>(advanced, "headers", headers);
}

// --- routes ------------------------------------------------------------------------------

const RecordDesc<ModelRoute>& ModelRoute::describe() {
    using R = ModelRoute;
    static const RecordDesc<R> d{"ModelRoute",
                                 {
                                     field<&R::model, void, required>("model"),
                                     field<&R::strategy>("strategy"),
                                     field<&R::targets>("targets"),
                                     field<&R::params, JsonMapCodec>("params"),
                                     field<&R::param_policy>("param_policy"),
                                     field<&R::advanced>("advanced"),
                                     field<&R::variants>("variants"),
                                     field<&R::cache>("cache"),
                                 }};
    return d;
}
TomlResult<std::vector<ModelRoute>> read_model_routes_toml(const TomlValue& v) {
    return read_toml<std::vector<ModelRoute>>(v);
}
Result<std::vector<ModelRoute>> read_model_routes_json(json::PullReader& r) {
    return read_json<std::vector<ModelRoute>>(r);
}
void model_route_to_value(std::string_view key, const std::vector<ModelRoute>& routes, json::Value& parent) {
    (void)put_value<RouteList>(parent, key, routes);
}
void write_model_route_json(json::TextWriter& w, std::string_view key, const std::vector<ModelRoute>& routes) {
    w.key(key);
    (void)RouteList::write_text(w, routes);
}

// --- model tiers -------------------------------------------------------------------------

const RecordDesc<ModelTiersConfig>& ModelTiersConfig::describe() {
    using R = ModelTiersConfig;
    static const RecordDesc<R> d{"ModelTiersConfig",
                                 {
                                     field<&R::readonly>("readonly"),
                                     field<&R::default_>("default"),
                                 }};
    return d;
}
}  // namespace zarvex::core::config
