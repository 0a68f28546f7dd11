/*
 * Turns the command line and its environment variables into one typed options record for the
 * chosen subcommand. build_cli_subcommands creates the parser, a heap block of option records and
 * a shared help formatter, and the per-subcommand functions bind each option to a member of those
 * records. Parsing runs the validators and then writes straight into the members, so parse_cli
 * only has to copy out the record of the subcommand that was seen. The order is build, decide on
 * long help, parse, then parse_cli, because help text is rendered from the formatter's state and
 * the records hold only defaults before the parse.
 */
#include "app/options.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/text/utf8.hpp"

namespace zarvex::app {

namespace {

// Parses a decimal integer (digits only, no sign) not greater than `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
    // The digit test comes first because it rejects what a number parser might partly accept:
    // "+80", "-1", " 80", "80x" and the empty string all end here with nullopt.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports a number too large for 64 bits through ec, so an overflowing text is
    // refused rather than wrapped. The comparison with max then handles values that fit in 64 bits
    // but not in the option: with max 65535, "65535" is returned and "65536" is refused.
    if (ec != std::errc() || ptr != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

// Follows the CLI11 convention that an empty return accepts the value and any other text becomes
// the usage error. The limit is captured by value because the validator is stored in the option
// and outlives this call.
CLI::Validator decimal_validator(std::uint64_t max) {
    return CLI::Validator(
        [max](std::string& value) -> std::string {
            if (parse_decimal(value, max)) return {};
            return "invalid value '" + value + "': expected a decimal integer from 0 to " + std::to_string(max);
        },
        "");
}

// Only tests that the text parses and discards the address; add_socket_addr parses the same text
// again to store it. Both must keep using SocketAddr::parse so that whatever passes here also
// yields a value there.
CLI::Validator socket_addr_validator() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            if (SocketAddr::parse(value)) return {};
            return "invalid value '" + value +
                   "': expected a numeric socket address such as 127.0.0.1:4002 or [::1]:4002";
        },
        "");
}

// Flag values from the environment: empty or n, no, f, false, off, 0 (any case) are false,
// anything else is true. A flag given on the command line arrives here as "true".
CLI::Validator falsey_transform() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            // Lower-cases ASCII letters by arithmetic, independent of the locale: 'O' is 79 and
            // becomes 111, 'o'. Thus "Off" compares equal to "off" and gives "false", while an
            // unlisted word such as "enabled" gives "true".
            std::string lower = value;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
            const bool falsey = lower.empty() || lower == "n" || lower == "no" || lower == "f" ||
                                lower == "false" || lower == "off" || lower == "0";
            // Overwriting the value is the point of this validator, so it has to be attached with
            // transform(); CLI11 runs a check() on a copy and would drop the change. It returns no
            // error for any input, so no spelling of the flag can stop the program.
            value = falsey ? "false" : "true";
            return {};
        },
        "");
}

// Every value must be UTF-8. The message never repeats the value: it may be a credential.
CLI::Validator utf8_validator() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            return core::text::is_valid_utf8(value) ? std::string() : std::string("invalid value: not valid UTF-8");
        },
        "");
}

// One option bound to a record member: long (and short) flag, value name, environment
// variable, help text, one value, UTF-8 only. A member with a default shows it in help.
template <class T>
CLI::Option* add_value(CLI::App* cmd, const char* flags, T& member, const char* value_name, const char* env,
                       const char* help) {
    // The UTF-8 check is attached first, and CLI11 runs checks in the order they were added and
    // stops at the first error. Callers that chain a further check on the returned option, such as
    // decimal_validator, therefore see only valid UTF-8, which matters because their messages
    // quote the value.
    return cmd->add_option(flags, member, help)->type_name(value_name)->envname(env)->expected(1)->check(
        utf8_validator());
}
template <class T>
CLI::Option* add_defaulted(CLI::App* cmd, const char* flags, T& member, const char* value_name, const char* env,
                           const char* help) {
    // Takes the text for the help from the member's value at this moment, so the record must
    // already hold its default when the option is defined. Changing the member afterwards would
    // leave the help showing the old value.
    return add_value(cmd, flags, member, value_name, env, help)->capture_default_str();
}

// A numeric socket address option; the validator has refused every other text.
CLI::Option* add_socket_addr(CLI::App* cmd, const char* flags, std::optional<SocketAddr>& member,
                             const char* value_name, const char* env, const char* help) {
    // The address goes through a callback instead of a bound member, since the text has to be
    // converted by SocketAddr::parse. CLI11 calls it only after the checks below have passed, so
    // member is then set to a real address; it stays empty when neither flag nor variable is
    // given. The reference is kept until the parse, so the record must live that long.
    return cmd
        ->add_option_function<std::string>(
            flags, [&member](const std::string& text) { member = SocketAddr::parse(text); }, help)
        ->type_name(value_name)
        ->envname(env)
        ->expected(1)
        ->check(utf8_validator())
        ->check(socket_addr_validator());
}

// Returns the formatter on which long help can be registered. A subcommand made by
// build_cli_subcommands has inherited the shared HelpFormatter, and the cast finds it, so the
// long-help switch set in main applies. A command with another formatter gets a new HelpFormatter
// of its own, with the switch off until someone turns it on.
std::shared_ptr<HelpFormatter> help_formatter(CLI::App* cmd) {
    auto f = std::dynamic_pointer_cast<HelpFormatter>(cmd->get_formatter());
    if (!f) {
        f = std::make_shared<HelpFormatter>();
        cmd->formatter(f);
    }
    return f;
}

}  // namespace

// The long text replaces the whole description of an option. Options with no registered long text
// fall through to the CLI11 description even under --help, so only those that have more to say
// need an entry.
std::string HelpFormatter::make_option_desc(const CLI::Option* opt) const {
    if (long_) {
        if (auto it = long_help_.find(opt); it != long_help_.end()) return it->second;
    }
    return CLI::Formatter::make_option_desc(opt);
}

// ---- gateway ----------------------------------------------------------------------------

CLI::App* gateway_command(CLI::App* cmd, Args& a) {
    cmd->description("zarvex data-plane gateway");
    cmd->set_version_flag("-V,--version", "0.1.0");
    add_defaulted(cmd, "-c,--config", a.config, "CONFIG", "ZARVEX_CONFIG", "path to the bootstrap config file");
    add_value(cmd, "--host", a.host, "HOST", "ZARVEX_HOST", "override the bind host");
    // Port 0 passes, as the range starts at zero; 65535 is the highest TCP port.
    add_value(cmd, "--port", a.port, "PORT", "ZARVEX_PORT", "override the bind port")->check(decimal_validator(65535));
    add_value(cmd, "--snapshot-url", a.snapshot_url, "SNAPSHOT_URL", "ZARVEX_SNAPSHOT_URL",
              "control-plane snapshot endpoint to poll for reload-free config updates, e.g. "
              "`http://control-plane:4001/internal/snapshot`; polling is disabled when unset");
    // With the largest 64-bit value as the limit, the comparison in parse_decimal can't fail, so
    // the bound is enforced by the overflow error of from_chars alone. Zero is accepted here.
    add_defaulted(cmd, "--snapshot-poll-secs", a.snapshot_poll_secs, "SNAPSHOT_POLL_SECS", "ZARVEX_SNAPSHOT_POLL_SECS",
                  "how often to poll the snapshot endpoint, in seconds")
        ->check(decimal_validator(UINT64_MAX));
    add_value(cmd, "--redis-url", a.redis_url, "REDIS_URL", "ZARVEX_REDIS_URL",
              "redis connection url; when set (together with --snapshot-url), config bumps published by the "
              "control plane trigger an immediate refetch instead of waiting for the poll interval");
    add_value(cmd, "--admin-url", a.admin_url, "ADMIN_URL", "ZARVEX_ADMIN_URL",
              "control-plane base url (e.g. `http://control-plane:4001`); when set, the gateway serves `/admin/*` "
              "by proxying to the control plane's `/api/v1/*` management API, so providers/models/keys can be "
              "managed through the gateway port");
    // The control plane reads its own --admin-token from the same variable, and kAdminTokenVar in
    // init.hpp names it for the generated environment file. A rename has to be made in all three
    // places, or the two planes stop sharing a token; the same goes for the internal token below.
    add_value(cmd, "--admin-token", a.admin_token, "ADMIN_TOKEN", "ZARVEX_ADMIN_TOKEN",
              "bearer token sent on snapshot polls (and required by the control plane's management API when it "
              "sets the same `ZARVEX_ADMIN_TOKEN`)");
    add_value(cmd, "--internal-token", a.internal_token, "INTERNAL_TOKEN", "ZARVEX_INTERNAL_TOKEN",
              "bearer token sent on snapshot polls when the control plane gates `/internal/*` on a distinct "
              "internal token (`ZARVEX_INTERNAL_TOKEN` there). Falls back to `--admin-token` when unset");
    return cmd;
}

// ---- control ----------------------------------------------------------------------------

namespace {

constexpr const char* kOpenModeHelp =
    "acknowledge running with no `--admin-token` on a non-loopback bind. Without it the control plane refuses to "
    "start in that combination, because every request would be served as superadmin with no credential";

// Joined directly onto kOpenModeHelp, which ends without a full stop, so this text has to begin
// with one.
constexpr const char* kOpenModeLongHelpTail =
    ".\n\nUses a falsey-value parser rather than a plain boolean parser: from the environment this flag is set as "
    "`=1` at least as often as `=true`, and a container that fails to start over the way the value was written is "
    "a worse outcome than either value";

}  // namespace

CLI::App* define_control_options(CLI::App* cmd, ControlArgs& a) {
    cmd->description("zarvex control plane");
    cmd->set_version_flag("-V,--version", "0.1.0");
    add_defaulted(cmd, "--host", a.host, "HOST", "ZARVEX_CONTROL_HOST",
                  "address the management API and dashboard bind to. Loopback by default: the control plane runs "
                  "unauthenticated when no `--admin-token` is set, and that state must not reach a public interface "
                  "by omission; containers and clusters set this explicitly");
    add_defaulted(cmd, "--port", a.port, "PORT", "ZARVEX_CONTROL_PORT", "")->check(decimal_validator(65535));
    add_defaulted(cmd, "--ui-dir", a.ui_dir, "UI_DIR", "ZARVEX_UI_DIR",
                  "directory holding the built UI (index.html + assets)");
    add_value(cmd, "--ui-otel-endpoint", a.ui_otel_endpoint, "UI_OTEL_ENDPOINT", "ZARVEX_UI_OTEL_ENDPOINT",
              "OTLP/HTTP traces endpoint for the *dashboard's* browser tracing, e.g. "
              "`http://localhost:4318/v1/traces`. Injected into the served HTML as `window.__ZARVEX_CONFIG__`; unset "
              "(the default) leaves browser tracing off, loading no SDK and changing no headers. This is deliberately "
              "not `OTEL_EXPORTER_OTLP_ENDPOINT`: that one is the backend's own gRPC exporter, while a browser needs "
              "an HTTP endpoint reachable from the user's machine rather than from inside the cluster");
    add_value(cmd, "--ui-otel-service-name", a.ui_otel_service_name, "UI_OTEL_SERVICE_NAME",
              "ZARVEX_UI_OTEL_SERVICE_NAME",
              "`service.name` reported by the dashboard's spans; the dashboard falls back to `zarvex-ui` when this "
              "is unset");
    add_defaulted(cmd, "--gateway-url", a.gateway_url, "GATEWAY_URL", "ZARVEX_GATEWAY_URL",
                  "base URL of the zarvex-gateway data plane; the dashboard Playground's `/gw/*` calls are "
                  "reverse-proxied here");
    // Optional here, unlike the gateway's option of the same name: the member has no default to
    // show, and an empty one means that no bootstrap file was named. ZARVEX_CONFIG is read by all
    // five subcommands, so setting it once points them at the same file.
    add_value(cmd, "--config", a.config, "CONFIG", "ZARVEX_CONFIG",
              "optional bootstrap config; it seeds the in-memory store");
    add_value(cmd, "--redis-url", a.redis_url, "REDIS_URL", "ZARVEX_REDIS_URL",
              "redis connection url; when set, config-version bumps are published on the `zarvex.config` channel so "
              "gateways refetch immediately instead of waiting for their poll interval");
    add_value(cmd, "--clickhouse-url", a.clickhouse_url, "CLICKHOUSE_URL", "CLICKHOUSE_URL",
              "clickhouse http url; when set, the dashboard usage/cost analytics endpoints (`/api/v1/analytics/*`) "
              "query the `request_logs` table");
    add_value(cmd, "--admin-token", a.admin_token, "ADMIN_TOKEN", "ZARVEX_ADMIN_TOKEN",
              "bearer token required on the CRUD API and `/internal/snapshot`; when unset those endpoints are open "
              "(a warning is logged at startup)");
    add_value(cmd, "--internal-token", a.internal_token, "INTERNAL_TOKEN", "ZARVEX_INTERNAL_TOKEN",
              "bearer token required on `/internal/*` — the control↔data-plane channel, which carries decrypted "
              "provider credentials. When set, the operator admin token no longer opens that channel; when unset it "
              "falls back to `--admin-token` (the historical behavior)");
    add_socket_addr(cmd, "--internal-addr", a.internal_addr, "INTERNAL_ADDR", "ZARVEX_INTERNAL_ADDR",
                    "when set (e.g. `127.0.0.1:4002`), `/internal/*` moves off the public API listener onto its own "
                    "socket, so the plaintext-credential channel is not reachable on the port the dashboard and "
                    "management API are served from");
    // The transform runs before CLI11 converts the text to bool, so the conversion sees just
    // "true" or "false", whatever was written in the variable. A value such as "off" thus leaves
    // open mode unacknowledged.
    auto* open_mode = cmd->add_flag("--allow-open-mode", a.allow_open_mode, kOpenModeHelp)
                          ->envname("ZARVEX_ALLOW_OPEN_MODE")
                          ->transform(falsey_transform());
    // Registered under the option's address, which is what make_option_desc looks up. CLI11 owns
    // the option for the life of the app, so the key stays valid.
    help_formatter(cmd)->add_long_help(open_mode, std::string(kOpenModeHelp) + kOpenModeLongHelpTail);
    return cmd;
}

// ---- easy-up, init, check ---------------------------------------------------------------

CLI::App* define_easy_up_options(CLI::App* cmd, EasyUpArgs& a) {
    add_defaulted(cmd, "-c,--config", a.config, "CONFIG", "ZARVEX_CONFIG",
                  "path to the config file; the built-in example is written there when it is missing");
    add_value(cmd, "--clickhouse-url", a.clickhouse_url, "CLICKHOUSE_URL", "CLICKHOUSE_URL",
              "clickhouse http url for the dashboard's usage/cost analytics");
    return cmd;
}

CLI::App* define_init_options(CLI::App* cmd, InitArgs& a) {
    // Reads the same variable as the other subcommands, so with ZARVEX_CONFIG set the starter file
    // is written to the path that the gateway will later load by default.
    add_defaulted(cmd, "-c,--config", a.config, "CONFIG", "ZARVEX_CONFIG", "path of the configuration file to write");
    add_defaulted(cmd, "--env-file", a.env_file, "ENV_FILE", "ZARVEX_ENV_FILE", "path of the environment file to write");
    // No environment variable: a variable left set would silently replace secrets later.
    cmd->add_flag("--force", a.force, "replace the configuration file and the environment file when they exist");
    return cmd;
}

CLI::App* define_check_options(CLI::App* cmd, CheckArgs& a) {
    // Has no default, so that a run without a path checks the environment alone. ZARVEX_CONFIG
    // counts as naming one: with it set, a plain `check` also validates that file.
    add_value(cmd, "-c,--config", a.config, "CONFIG", "ZARVEX_CONFIG", "path of the configuration file to validate");
    cmd->add_flag("--strict", a.strict, "treat warnings as failures");
    return cmd;
}

// ---- the whole command line -------------------------------------------------------------

Cli build_cli_subcommands(std::string_view version) {
    Cli cli;
    // The options below keep references into this block. Returning the Cli moves the pointer but
    // not the block, so those references stay good; records held directly in Cli could change
    // address with it.
    cli.values = std::make_unique<ParsedOptions>();
    ParsedOptions& v = *cli.values;
    cli.app = std::make_unique<CLI::App>("zarvex: a gateway and load balancer for large-language-model APIs", "zarvex");
    cli.formatter = std::make_shared<HelpFormatter>();
    // CLI11 copies the parent's formatter into a subcommand when it is added, so this must precede
    // every add_subcommand. Set later, `control` would get a private HelpFormatter from
    // help_formatter, and the set_long call in main would not reach it.
    cli.app->formatter(cli.formatter);  // subcommands made below share it
    cli.app->set_version_flag("--version", std::string(version));
    cli.app->require_subcommand(1);

    cli.gateway = gateway_command(cli.app->add_subcommand("gateway"), v.gateway);
    // Replaces the description that gateway_command has just set, so the order of these two
    // statements decides what the top-level help lists.
    cli.gateway->description("run the data-plane gateway (openai/anthropic-compatible proxy)");
    cli.control = define_control_options(cli.app->add_subcommand("control"), v.control);
    cli.easy_up = define_easy_up_options(
        cli.app->add_subcommand("easy-up", "Run both planes in one process with the built-in fake model"), v.easy_up);
    cli.init = define_init_options(cli.app->add_subcommand(
        "init", "Write a starter configuration file and an environment file with fresh secrets"), v.init);
    cli.check = define_check_options(
        cli.app->add_subcommand("check", "Validate a deployment's configuration and environment before it boots"),
        v.check);
    return cli;
}

// Returns a copy of the chosen record, so the Command remains usable after the Cli is gone. The
// order of the tests doesn't matter after a successful parse, because require_subcommand(1) lets
// exactly one subcommand through.
Command parse_cli(const Cli& cli) {
    if (cli.gateway->parsed()) return cli.values->gateway;
    if (cli.control->parsed()) return cli.values->control;
    if (cli.easy_up->parsed()) return cli.values->easy_up;
    if (cli.init->parsed()) return cli.values->init;
    if (cli.check->parsed()) return cli.values->check;
    // The parser itself already refuses a command line with no subcommand, so this is reached when
    // no parse has taken place. It is a CLI::ParseError, which main turns into exit status 2 like
    // any other usage error.
    throw CLI::RequiredError("A subcommand");
}

// Scans the raw arguments because the answer is needed before the parse, which stops as soon as it
// meets a help flag. `control --help` gives true, `control -h` gives false, and `-- --help` gives
// false since everything after "--" is positional. Index 0 is skipped as the program name.
bool wants_long_help(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "--help") == 0) return true;
    }
    return false;
}

}  // namespace zarvex::app
