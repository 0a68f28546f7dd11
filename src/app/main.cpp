// Process entry: sets up logging, parses the command line and runs exactly one subcommand.

#include <cstdio>
#include <string>
#include <variant>

#include <CLI/CLI.hpp>

#include "app/easy_up.hpp"
#include "app/init.hpp"
#include "app/options.hpp"
#include "app/preflight.hpp"
#include "control/open_mode.hpp"
#include "control/run_control.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/result.hpp"
#include "gateway/server/run_gateway.hpp"

namespace {

using zarvex::core::CoreError;
using zarvex::core::Result;

struct Dispatch {
    Result<void> operator()(const zarvex::app::Args& a) const { return zarvex::gateway::server::run_gateway(a); }
    Result<void> operator()(const zarvex::app::ControlArgs& a) const { return zarvex::control::run_control_plane(a); }
    Result<void> operator()(const zarvex::app::EasyUpArgs& a) const { return zarvex::app::run_easy_up(a, stderr); }
    Result<void> operator()(const zarvex::app::InitArgs& a) const { return zarvex::app::run_init(a, stdout); }
    Result<void> operator()(const zarvex::app::CheckArgs& a) const { return zarvex::app::run_check(a, stdout); }
};

// What follows "Error: ": the refusal to run an open control plane as its own text, every
// other error in its debug form.
std::string top_level_text(const CoreError& e) {
    if (zarvex::control::is_open_mode_refusal(e)) return e.message();
    return e.debug();
}

}  // namespace

int main(int argc, char** argv) {
    zarvex::core::init_logging();

    auto cli = zarvex::app::build_cli_subcommands(ZARVEX_VERSION);
    cli.formatter->set_long(zarvex::app::wants_long_help(argc, argv));

    zarvex::app::Command command;
    try {
        cli.app->parse(argc, argv);
        command = zarvex::app::parse_cli(cli);
    } catch (const CLI::ParseError& e) {
        // Help and version requests exit 0; every usage error exits 2, as usage errors do.
        return cli.app->exit(e) == 0 ? 0 : 2;
    }

    Result<void> result = std::visit(Dispatch{}, command);
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", top_level_text(result.error()).c_str());
        return 1;
    }
    return 0;
}
