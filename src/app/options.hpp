#pragma once
// Command-line options of every subcommand: their definitions on the CLI11 parser and the
// reading of a parse result into plain records. Each option has a long flag and an
// environment variable; the command line wins over the environment, which wins over the
// default. A bad value from either source is a usage error raised by the parser.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <CLI/CLI.hpp>

namespace zarvex::app {

// A numeric socket address: an IPv4 address and port, or a bracketed IPv6 address and port.
struct SocketAddr {
    bool v6 = false;
    std::array<std::uint8_t, 16> ip{};  // the first 4 bytes for IPv4
    std::uint16_t port = 0;

    // "127.0.0.1:4002", "[::1]:4002"; none for host names or anything else.
    static std::optional<SocketAddr> parse(std::string_view text);
    // The same form, the IPv6 address in its canonical compressed text.
    std::string to_string() const;
    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// Options of `gateway`, in definition order.
struct Args {
    std::string config = "zarvex.toml";
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> snapshot_url;
    std::uint64_t snapshot_poll_secs = 5;
    std::optional<std::string> redis_url;
    std::optional<std::string> admin_url;
    std::optional<std::string> admin_token;
    std::optional<std::string> internal_token;
};
using GatewayOptions = Args;

// Options of `control`, in definition (and help) order.
struct ControlArgs {
    std::string host = "127.0.0.1";
    std::uint16_t port = 4001;
    std::string ui_dir = "ui/dist";
    std::optional<std::string> ui_otel_endpoint;
    std::optional<std::string> ui_otel_service_name;
    std::string gateway_url = "http://localhost:4000";
    std::optional<std::string> config;
    std::optional<std::string> redis_url;
    std::optional<std::string> clickhouse_url;
    std::optional<std::string> admin_token;
    std::optional<std::string> internal_token;
    std::optional<SocketAddr> internal_addr;
    bool allow_open_mode = false;
};
using ControlOptions = ControlArgs;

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

// Adds the nine gateway options to `cmd` with version "0.1.0" and description
// "zarvex data-plane gateway".
CLI::App* gateway_command(CLI::App* cmd);
// Reads the parsed `gateway` subcommand; throws CLI::ParseError on a missing value.
Args parse_gateway_args(const CLI::App& cmd);

// Adds the thirteen control-plane options with version "0.1.0" and description
// "zarvex control plane".
CLI::App* define_control_options(CLI::App* cmd);
ControlArgs read_control_options(const CLI::App& cmd);

CLI::App* define_easy_up_options(CLI::App* cmd);
EasyUpArgs read_easy_up_options(const CLI::App& cmd);
CLI::App* define_init_options(CLI::App* cmd);
InitArgs read_init_options(const CLI::App& cmd);
CLI::App* define_check_options(CLI::App* cmd);
CheckArgs read_check_options(const CLI::App& cmd);

// The whole command line: the five subcommands, one of which is required.
struct Cli {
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
