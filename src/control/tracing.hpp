#pragma once
// The request tracing layer of the public router: the span `control.request` around each
// request and one latency sample in `zarvex_control_request_ms` when instruments exist.

#include <chrono>
#include <cstdint>

#include "control/control_state.hpp"
#include "net/http/router.hpp"

namespace zarvex::control {

// Whole milliseconds from `start` to `end`, truncated; 0 when the clock went backwards.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end);

net::http::Layer trace_request(const ControlState& state);

}  // namespace zarvex::control
