// Process entry: parses the command line and runs exactly one subcommand.

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/result.hpp"

namespace {

using zarvex::core::CoreError;
using zarvex::core::Result;

Result<void> not_built(const char* name) {
    return CoreError::config(std::string("the `") + name + "` subcommand is not built yet");
}

}  // namespace

int main(int argc, char** argv) {
    zarvex::core::init_logging();

    CLI::App app{"zarvex: a gateway and load balancer for large-language-model APIs", "zarvex"};
    app.set_version_flag("--version", ZARVEX_VERSION);
    app.require_subcommand(1);

    auto* gateway = app.add_subcommand("gateway", "Run the data plane: the LLM API gateway");
    auto* control = app.add_subcommand("control", "Run the control plane: management API, analytics and snapshots");
    auto* easy_up = app.add_subcommand("easy-up", "Run both planes in one process with the built-in fake model");
    auto* init = app.add_subcommand("init", "Write a starter configuration file and an environment file with fresh secrets");
    auto* check = app.add_subcommand("check", "Validate a deployment's configuration and environment before it boots");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    Result<void> result;
    if (gateway->parsed()) result = not_built("gateway");
    else if (control->parsed()) result = not_built("control");
    else if (easy_up->parsed()) result = not_built("easy-up");
    else if (init->parsed()) result = not_built("init");
    else if (check->parsed()) result = not_built("check");

    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().debug().c_str());
        return 1;
    }
    return 0;
}
