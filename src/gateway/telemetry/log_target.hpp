#pragma once
// Named spdlog loggers for the telemetry log events (the logger name is the event's target).
// A private helper until the shared logging set-up exists.

#include <string_view>

#include <spdlog/logger.h>

namespace zarvex::gateway::telemetry {

// The logger of `target`, made on first use as a copy of the default logger's settings.
spdlog::logger& telemetry_logger(std::string_view target);

}  // namespace zarvex::gateway::telemetry
