/*
 * Redirects the process-wide logger into a string stream for the lifetime of one object, at level
 * info and above, and lets a test read the result whole, line by line or by searching.
 * Construction and destruction both reinitialise logging, so two overlapping captures would
 * disturb one another.
 */
#pragma once
// Collects log lines as "target|level|text" while it lives; console logging comes back
// when it goes.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/logging.hpp"

namespace zarvex::test {

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        sink_->set_pattern("%n|%l|%v");
        zarvex::core::init_logging(*zarvex::core::parse_log_filter("info"), sink_);
    }
    ~LogCapture() { zarvex::core::init_logging(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // True when some line holds `part`.
    bool contains(const std::string& part) const {
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::string text() const {
        sink_->flush();
        return out_.str();
    }

private:
    // Must stay declared before sink_, which holds a reference to it: members are built in this
    // order and destroyed in reverse, so the stream outlives the object's own hold on the sink.
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace zarvex::test
