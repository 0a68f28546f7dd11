#pragma once
// `zarvex check`: validates a deployment before it boots. Every check yields findings, each
// an error or a warning with a title and a detail; the command prints one finding per line
// and fails on any error, or on any warning under `--strict`.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.hpp"
#include "core/config/key_walk.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/result.hpp"

namespace zarvex::app {

enum class Severity { Error, Warning };

struct Finding {
    Severity severity = Severity::Error;
    std::string title;
    std::string detail;  // may be empty

    friend bool operator==(const Finding&, const Finding&) = default;
};

// A provider's api key variable that the environment does not set.
struct UnsetKeyVariable {
    std::string provider;
    std::string variable;

    friend bool operator==(const UnsetKeyVariable&, const UnsetKeyVariable&) = default;
};

// What loading and validating one configuration file gave.
struct ConfigReport {
    std::optional<core::CoreError> load_error;  // set: nothing else was examined
    std::vector<std::string> problems;          // validation problems, in order
    std::vector<std::string> custom_base_warnings;
    std::vector<core::config::UnknownKey> unknown_keys;  // keys the readers skip, in file order
    // The secrets the environment lacks: the key variables of the providers of both tiers,
    // and the pepper when database keys are configured without one.
    std::vector<UnsetKeyVariable> unset_key_variables;
    bool pepper_unset = false;
};

// Loads and validates the configuration file at `path`, looks for the keys that its
// readers skip, and for the secrets that it names and `env` does not hold.
ConfigReport inspect_config(const std::string& path, const core::EnvLookup& env);

// The findings of one configuration report: the load failure, else one error per problem,
// one warning per provider that opts out of its host pin, per unknown key or section and
// per missing secret.
std::vector<Finding> config_findings(std::string_view path, const ConfigReport& report);

// The findings about the environment that `check` reads (`ZARVEX_CORS_ALLOW_ORIGINS`).
std::vector<Finding> environment_findings(const core::EnvLookup& env);

// One line: "error: {title}: {detail}" or "warning: {title}", with line breaks and other
// control characters of the texts folded into that line.
std::string format_finding(const Finding& finding);

// Whether the findings fail the check.
bool check_fails(const std::vector<Finding>& findings, bool strict);

// The closing line: "check passed: 0 errors, 1 warning" or "check failed: ...".
std::string check_summary(const std::vector<Finding>& findings, bool strict);

// Runs `check`: prints every finding and the summary to `out`; an error when the check fails.
core::Result<void> run_check(const CheckArgs& args, std::FILE* out);

}  // namespace zarvex::app
