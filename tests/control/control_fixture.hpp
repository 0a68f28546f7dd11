#pragma once
// A real control plane on loopback (port 0) in the test process, with the raw HTTP client
// of support/raw_http.hpp to talk to it.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/run_control.hpp"
#include "core/random.hpp"
#include "support/raw_http.hpp"

namespace zarvex::test {

// A temporary directory removed with the object.
struct ScratchDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("zarvex-control-" + core::random_hex(8));
    ScratchDir() { std::filesystem::create_directories(path); }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string write(const std::string& name, const std::string& text) const {
        const auto p = path / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
};

// A control plane started from `args` (host 127.0.0.1, port 0 unless the case says so).
class RunningControl {
public:
    explicit RunningControl(control::ControlArgs args) {
        net::RuntimeOptions o;
        o.workers = 1;
        o.shutdown_grace = std::chrono::milliseconds(500);
        runtime_ = std::make_unique<net::Runtime>(o);
        auto plane = control::ControlPlane::start(args, *runtime_);
        if (!plane) {
            error_ = plane.error().display();
            return;
        }
        plane_ = std::move(*plane);
        runtime_->start();
    }
    ~RunningControl() {
        if (plane_) {
            runtime_->request_stop();
            runtime_->wait();
        }
        plane_.reset();
        runtime_.reset();
    }
    bool ok() const { return plane_ != nullptr; }
    const std::string& error() const { return error_; }
    std::uint16_t port() const { return plane_->public_endpoint().port(); }
    std::uint16_t internal_port() const { return plane_->internal_endpoint()->port(); }
    const control::ControlState& state() const { return plane_->state(); }

private:
    std::unique_ptr<net::Runtime> runtime_;
    std::unique_ptr<control::ControlPlane> plane_;
    std::string error_;
};

// A configuration that validates: one provider and one route `model` to it.
inline std::string servable_config(const std::string& model) {
    return "[[providers]]\nname = \"p\"\nkind = \"openai\"\napi_base = \"https://api.openai.com\"\n\n"
           "[[routes]]\nmodel = \"" + model + "\"\ntargets = [{ provider = \"p\", weight = 1 }]\n";
}

inline control::ControlArgs loopback_args() {
    control::ControlArgs a;
    a.host = "127.0.0.1";
    a.port = 0;
    a.ui_dir = "/nonexistent-ui-dir";
    return a;
}

}  // namespace zarvex::test
