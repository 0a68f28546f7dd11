#pragma once
// `zarvex easy-up`: both planes in one process, from a configuration that needs nothing.
// When the configuration file is missing, the built-in example is written there: it serves
// the built-in model `fake-llm` on loopback with no provider, no provider key and no
// virtual key. A banner on standard error says where both planes listen and how to call
// `fake-llm`; then the control plane and the gateway run side by side, the control plane
// pointed at the gateway on 127.0.0.1.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "app/options.hpp"
#include "core/result.hpp"

namespace zarvex::app {

// The built-in example configuration.
std::string_view example_config_text();

// Writes the example configuration to `path` unless something exists there already.
// True when it wrote the file.
core::Result<bool> ensure_example_config(const std::string& path);

// The option records of both planes, as `easy-up` fills them, and what the banner shows.
struct EasyUpPlan {
    Args gateway;
    ControlArgs control;
    std::string gateway_host;     // the configured listen host
    std::uint16_t gateway_port = 4000;
    bool wrote_example = false;   // the configuration was written from the example
    bool needs_virtual_key = false;  // the configuration holds or demands virtual keys
};

// Fills both records: the gateway from `config`, the control plane on its defaults with the
// same configuration, the ClickHouse address and the gateway URL http://127.0.0.1:{port}.
EasyUpPlan plan_easy_up(const EasyUpArgs& args, std::string gateway_host, std::uint16_t gateway_port,
                        bool wrote_example, bool needs_virtual_key);

// The banner: where the gateway and the control plane listen and a curl call of `fake-llm`.
std::string easy_up_banner(const EasyUpPlan& plan);

// Runs `easy-up`: the example file when missing, the configuration loaded, the banner on
// `err`, then both planes.
core::Result<void> run_easy_up(const EasyUpArgs& args, std::FILE* err);

}  // namespace zarvex::app
