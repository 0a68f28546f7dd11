/*
 * Lists, for three model settings records, which struct member is read from which key. Each
 * `describe` builds its table on the first call and returns a reference to that same object
 * afterwards, so callers may keep the reference while the program runs. A struct member without an
 * entry here would have its key skipped by the readers and noted as unknown by the key walk.
 */
#include "core/config/model_settings_records.hpp"

namespace zarvex::core::config {

const RecordDesc<ModelDefaultsConfig>& ModelDefaultsConfig::describe() {
    using R = ModelDefaultsConfig;
    // Initialisation of a function's static is thread-safe in C++, so concurrent first calls need
    // no lock.
    static const RecordDesc<R> d{"ModelDefaultsConfig",
                                 {
                                     field<&R::enabled>("enabled"),
                                     field<&R::default_model>("default_model"),
                                     field<&R::temperature>("temperature"),
                                     field<&R::top_p>("top_p"),
                                     field<&R::max_tokens>("max_tokens"),
                                 }};
    return d;
}
const RecordDesc<CompatibilityConfig>& CompatibilityConfig::describe() {
    using R = CompatibilityConfig;
    static const RecordDesc<R> d{"CompatibilityConfig",
                                 {
                                     field<&R::anthropic_version>("anthropic_version"),
                                     field<&R::default_max_tokens>("default_max_tokens"),
                                 }};
    return d;
}
const RecordDesc<AdaptiveRoutingConfig>& AdaptiveRoutingConfig::describe() {
    using R = AdaptiveRoutingConfig;
    // The table holds no defaults; they are the struct's initialisers, such as 1.0 for
    // `latency_weight` and 50 for `min_samples`.
    static const RecordDesc<R> d{"AdaptiveRoutingConfig",
                                 {
                                     field<&R::enabled>("enabled"),
                                     field<&R::latency_weight>("latency_weight"),
                                     field<&R::cost_weight>("cost_weight"),
                                     field<&R::load_weight>("load_weight"),
                                     field<&R::exploration_ratio>("exploration_ratio"),
                                     field<&R::min_samples>("min_samples"),
                                 }};
    return d;
}
}  // namespace zarvex::core::config
