#include "gateway/telemetry/log_target.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace zarvex::gateway::telemetry {

spdlog::logger& telemetry_logger(std::string_view target) {
    static std::mutex mu;
    const std::string name(target);
    std::lock_guard lock(mu);
    if (auto existing = spdlog::get(name)) return *existing;
    auto logger = spdlog::default_logger()->clone(name);
    try {
        spdlog::register_logger(logger);
    } catch (const spdlog::spdlog_ex&) {
        // Registered meanwhile by other code: use that one.
        if (auto again = spdlog::get(name)) return *again;
    }
    static std::vector<std::shared_ptr<spdlog::logger>> kept;  // keeps an unregistered copy alive
    kept.push_back(logger);
    return *logger;
}

}  // namespace zarvex::gateway::telemetry
