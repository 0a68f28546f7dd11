/*
 * Ties the keys of the routing configuration to struct members, so that one table per record can
 * serve the codecs that read and write it. Each describe() builds its table on the first call and
 * hands out a reference to that same table afterwards. Nesting follows the member types: a
 * ModelTiersConfig holds lists of ModelRoute, which in turn holds targets, variants, a policy and
 * advanced settings, each with a table of its own. Apart from the tables, the code decides whether
 * a caller may replace a route's default parameter.
 */
#include "core/config/route_records.hpp"

#include <algorithm>

namespace zarvex::core::config {

// --- targets and variants ----------------------------------------------------------------

const RecordDesc<Target>& Target::describe() {
    using R = Target;
    // Function-local static: C++ initialises it once, even when threads race on the first call,
    // and the returned reference stays valid until static objects are destroyed at exit. The void
    // in the second place names no codec and is there so that a flag can follow in the third.
    // Without weight in the input a target keeps the member's initial value, 1.
    static const RecordDesc<R> d{"Target",
                                 {
                                     field<&R::provider, void, required>("provider"),
                                     field<&R::model>("model"),
                                     field<&R::weight>("weight"),
                                 }};
    return d;
}

const RecordDesc<Variant>& Variant::describe() {
    using R = Variant;
    // A variant must bring its own targets, since the key is marked required here but not in
    // ModelRoute. JsonMapCodec is named explicitly because params holds free-form JSON instead of
    // a fixed record.
    static const RecordDesc<R> d{"Variant",
                                 {
                                     field<&R::name, void, required>("name"),
                                     field<&R::weight>("weight"),
                                     field<&R::targets, void, required>("targets"),
                                     field<&R::params, JsonMapCodec>("params"),
                                 }};
    return d;
}

// --- parameter policy --------------------------------------------------------------------

bool ParamPolicy::allows_override(std::string_view param) const {
    // Compares whole names byte by byte, so "Temperature" does not match a listed "temperature".
    // An empty list matches nothing.
    auto listed = [&](const std::vector<std::string>& names) {
        return std::find(names.begin(), names.end(), param) != names.end();
    };
    // The mode picks which list is consulted, and the other one is ignored. With mode allow and
    // deny = ["seed"], "seed" gives false and "top_p" gives true. With mode deny and allow =
    // ["seed"], the results swap. Empty lists therefore mean everything may be overridden in mode
    // allow and nothing in mode deny, and a default ParamPolicy permits every override.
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

// --- usage pricing and limits ------------------------------------------------------------

const RecordDesc<ModelUsagePricing>& ModelUsagePricing::describe() {
    using R = ModelUsagePricing;
    // An unset price and a price of 0.0 are different states: omit_none concerns the empty
    // optional, while a zero is a set value.
    static const RecordDesc<R> d{"ModelUsagePricing",
                                 {
                                     field<&R::cache_write_per_mtok, void, omit_none>("cache_write_per_mtok"),
                                     field<&R::image_per_unit, void, omit_none>("image_per_unit"),
                                     field<&R::audio_input_per_minute, void, omit_none>("audio_input_per_minute"),
                                     field<&R::audio_output_per_minute, void, omit_none>("audio_output_per_minute"),
                                 }};
    return d;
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

// --- advanced model settings -------------------------------------------------------------

const RecordDesc<AdvancedModelConfig>& AdvancedModelConfig::describe() {
    using R = AdvancedModelConfig;
    // Optional members carry omit_none here, whereas limits is a plain nested record whose own
    // fields carry it, so unset limits are dropped one level further down.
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

// --- routes ------------------------------------------------------------------------------

const RecordDesc<ModelRoute>& ModelRoute::describe() {
    using R = ModelRoute;
    // Only model is required. Leaving targets optional lets a route be given by its variants
    // alone.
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

// --- model tiers -------------------------------------------------------------------------

const RecordDesc<ModelTiersConfig>& ModelTiersConfig::describe() {
    using R = ModelTiersConfig;
    // The member ends in an underscore because default is a C++ keyword; the key in the
    // configuration has none.
    static const RecordDesc<R> d{"ModelTiersConfig",
                                 {
                                     field<&R::readonly>("readonly"),
                                     field<&R::default_>("default"),
                                 }};
    return d;
}
}  // namespace zarvex::core::config
