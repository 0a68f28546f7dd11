#pragma once
// Command-line options of every subcommand: their definitions on the CLI11 parser and the
// reading of a parse result into plain records. Each option has a long flag and an
// environment variable; the command line wins over the environment, which wins over the
// default. A bad value from either source is a usage error raised by the parser.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <CLI/CLI.hpp>

#include "control/options.hpp"
#include "gateway/server/options.hpp"
#include "net/socket_addr.hpp"

namespace zarvex::app {

// The records of `gateway` and `control` belong to the libraries that run them.
using Args = gateway::server::Args;
using GatewayOptions = gateway::server::Args;
using ControlArgs = control::ControlArgs;
using ControlOptions = control::ControlArgs;
using net::SocketAddr;

// Options of `easy-up`: the configuration file (written from the built-in example when
// missing) and the ClickHouse address handed to the control plane.
struct EasyUpArgs {
    std::string config = "zarvex.toml";
    std::optional<std::string> clickhouse_url;
};

// Options of `init`: where the starter configuration and the environment file go, and
// whether existing files may be replaced.
struct InitArgs {
    std::string config = "zarvex.toml";
    std::string env_file = ".env";
    bool force = false;
};

// Options of `check`: the configuration to validate (none: environment only) and whether
// warnings fail the check.
struct CheckArgs {
    std::optional<std::string> config;
    bool strict = false;
};

// The help formatter of the executable. `-h` shows each option's short help; `--help` shows
// the long help of options that have one.
class HelpFormatter : public CLI::Formatter {
public:
    void set_long(bool on) { long_ = on; }
    void add_long_help(const CLI::Option* opt, std::string text) { long_help_[opt] = std::move(text); }
    std::string make_option_desc(const CLI::Option* opt) const override;

private:
    bool long_ = false;
    std::map<const CLI::Option*, std::string> long_help_;
};

// Each function adds a subcommand's options to `cmd`, bound straight to the members of
// `out`, which must outlive the parse.
// The nine gateway options, version "0.1.0" and description "zarvex data-plane gateway".
CLI::App* gateway_command(CLI::App* cmd, Args& out);
// The thirteen control-plane options, version "0.1.0" and description "zarvex control plane".
CLI::App* define_control_options(CLI::App* cmd, ControlArgs& out);
CLI::App* define_easy_up_options(CLI::App* cmd, EasyUpArgs& out);
CLI::App* define_init_options(CLI::App* cmd, InitArgs& out);
CLI::App* define_check_options(CLI::App* cmd, CheckArgs& out);

// The records the parser fills.
struct ParsedOptions {
    Args gateway;
    ControlArgs control;
    EasyUpArgs easy_up;
    InitArgs init;
    CheckArgs check;
};

// The whole command line: the five subcommands, one of which is required.
struct Cli {
    std::unique_ptr<ParsedOptions> values;  // bound by address: kept on the heap
    std::unique_ptr<CLI::App> app;
    std::shared_ptr<HelpFormatter> formatter;
    CLI::App* gateway = nullptr;
    CLI::App* control = nullptr;
    CLI::App* easy_up = nullptr;
    CLI::App* init = nullptr;
    CLI::App* check = nullptr;
};
Cli build_cli_subcommands(std::string_view version);

using Command = std::variant<Args, ControlArgs, EasyUpArgs, InitArgs, CheckArgs>;
// After a successful parse: the chosen subcommand's options. Throws CLI::ParseError.
Command parse_cli(const Cli& cli);

// True when `args` ask for the long help ("--help" before any "--").
bool wants_long_help(int argc, const char* const* argv);

}  // namespace zarvex::app
