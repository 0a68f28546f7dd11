#pragma once
// Random identifiers for request ids and span ids. A private helper of telemetry until the
// shared random helpers exist.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarvex::gateway::telemetry::detail {

// Fills `out` from the system's secure random source (a seeded generator if it fails).
void fill_random(std::uint8_t* out, std::size_t n);

// A random UUID, version 4, in lower-case hyphenated form.
std::string random_uuid_v4();

}  // namespace zarvex::gateway::telemetry::detail
