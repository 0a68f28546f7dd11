#pragma once
// Counts heap allocations of the whole process (malloc and everything built on it) once
// enabled. Linked into the floor binary only.

#include <cstdint>

namespace floor_alloc {
void enable();
std::uint64_t count();
std::uint64_t bytes();
}  // namespace floor_alloc
