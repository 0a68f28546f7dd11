#pragma once
// A virtual key as requests read it (the runtime's own record, runtime/key_identity.hpp) and
// how the runtime makes one from a configured record.

#include <string>

#include "core/config/access_records.hpp"
#include "gateway/runtime/key_identity.hpp"

namespace zarvex::gateway::auth {

using KeyIdentity = runtime::KeyIdentity;

// The stable scope of a key: `id`, else "vk_" + the first 24 characters of `key_hash`.
std::string key_scope_id(const core::config::VirtualKeyRecord& record);

// `record` with its scope id.
KeyIdentity key_identity(core::config::VirtualKeyRecord record);

}  // namespace zarvex::gateway::auth
