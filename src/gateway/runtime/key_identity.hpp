#pragma once
// A virtual key as the runtime keeps it and requests read it: its record and the scope its
// data is kept under, built once per configuration (state/compile_runtime.hpp).

#include <string>

#include "core/config/access_records.hpp"

namespace zarvex::gateway::runtime {

// A key of the runtime's table. A request that presents it shares it with the runtime
// (`auth::KeyRef`) and never copies it. Keys of the configuration file carry no id and no
// tenancy ids (all empty).
struct KeyIdentity : core::config::VirtualKeyRecord {
    // The identity under which the key's data is kept apart from other keys' (stored
    // responses, per-key cache scope, rate-limit and budget counters): the key's `id`, or,
    // for a key without one, "vk_" followed by the first 24 hex digits of its digest, so
    // that no two file keys share a scope.
    std::string scope_id;
};

}  // namespace zarvex::gateway::runtime
