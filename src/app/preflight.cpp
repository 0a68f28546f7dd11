/*
 * Checks a deployment's configuration file and environment and reports what it finds as one line
 * per finding plus a verdict. inspect_config gathers raw facts into a ConfigReport,
 * config_findings and environment_findings turn facts into errors and warnings, and
 * format_finding, check_fails and check_summary turn those into text and an outcome. run_check
 * drives the chain with the real process environment, while the steps before it take the
 * environment as a parameter. Errors fail the check at all times, warnings only in strict mode.
 */
#include "app/preflight.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/config/ca_bundles.hpp"
#include "core/config/key_pepper.hpp"
#include "core/config/loading.hpp"
#include "core/config/pruning.hpp"
#include "core/config/validation.hpp"
#include "core/env.hpp"
#include "core/text/whitespace.hpp"

namespace zarvex::app {

namespace {

constexpr std::string_view kCorsOriginsVar = "ZARVEX_CORS_ALLOW_ORIGINS";

// Bytes from 0x80 up count as letters, so a line written wholly in a non-Latin script is kept as
// text and not mistaken for punctuation.
bool has_letter_or_digit(std::string_view line) {
    return std::any_of(line.begin(), line.end(), [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
    });
}

// One line of text: the lines of `text` with surrounding white space removed, joined with
// "; ". Lines of punctuation only (the gutter and caret lines of a TOML error) are left
// out; other control characters become blanks.
std::string fold_lines(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    // The bound is inclusive so that the piece after the last newline is visited too, even when
    // empty; the last pass sets start to size + 1 and ends the loop. For example "bad value\n
    // |\n3 | port = x\n  | ^" becomes "bad value; 3 | port = x".
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        for (char& c : line) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7f) c = ' ';
        }
        const std::string_view trimmed = core::text::trim(line);
        // A first line of bare punctuation is kept, so a text that holds nothing else doesn't
        // vanish entirely. trimmed points into line, which dies with this pass, so it has to be
        // appended here.
        if (!trimmed.empty() && (has_letter_or_digit(trimmed) || out.empty())) {
            if (!out.empty()) out += "; ";
            out += trimmed;
        }
        start = end + 1;
    }
    return out;
}

std::string count_text(std::size_t n, std::string_view noun) {
    return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

Finding unknown_key_finding(const core::config::UnknownKey& k) {
    std::string detail = fmt::format("{} at line {}, column {} is ignored", k.path, k.line, k.column);
    if (!k.nearest.empty()) detail += fmt::format("; did you mean {}?", k.nearest);
    return {Severity::Warning, k.section ? "unknown config section" : "unknown config key", std::move(detail)};
}

}  // namespace

ConfigReport inspect_config(const std::string& path, const core::EnvLookup& env) {
    ConfigReport report;
    // A file that can't be loaded leaves nothing to inspect, so the report then carries the load
    // error alone and its other fields keep their initial values.
    auto config = core::config::load_config(path);
    if (!config) {
        report.load_error = std::move(config).error();
        return report;
    }
    if (auto problems = core::config::validate_config(*config)) report.problems = std::move(*problems);
    report.custom_base_warnings = core::config::custom_api_base_warnings(*config);
    // The file loaded a moment ago; should it be gone or changed now, its keys are not reported.
    if (auto text = core::config::read_whole_file(path, true, core::config::kMaxConfigFileBytes)) {
        if (auto keys = core::config::unknown_config_keys(*text)) report.unknown_keys = std::move(*keys);
    }
    // Goes through both provider lists with the same test. Each unset variable gets its own entry,
    // so a provider that lacks two variables is reported twice.
    for (const auto* tier : {&config->providers, &config->provider_defaults}) {
        for (const auto& p : *tier)
            for (auto& variable : p.unset_key_variables(env))
                report.unset_key_variables.push_back({p.name, std::move(variable)});
    }
    // All three conditions must hold: stored keys exist, the file gives no pepper, and the
    // environment gives none either. Without stored keys there are no digests to check, so a
    // missing pepper goes unreported.
    report.pepper_unset = !config->db_virtual_keys.empty() && !config->server.key_pepper &&
                          !core::env_var(core::config::kKeyPepperEnv, env);
    return report;
}

std::vector<Finding> config_findings(std::string_view path, const ConfigReport& report) {
    std::vector<Finding> out;
    // Relies on inspect_config having filled in nothing else after a load error, so this one
    // finding is the complete result.
    if (report.load_error) {
        out.push_back({Severity::Error, fmt::format("config file {} is not usable", path), report.load_error->display()});
        return out;
    }
    // Problems come before the warnings, and run_check prints findings in list order, so the
    // errors of a file appear at the top.
    for (const auto& problem : report.problems) out.push_back({Severity::Error, "config problem", problem});
    for (const auto& warning : report.custom_base_warnings)
        out.push_back({Severity::Warning, "provider opts out of its host pin", warning});
    for (const auto& key : report.unknown_keys) out.push_back(unknown_key_finding(key));
    for (const auto& u : report.unset_key_variables) {
        out.push_back({Severity::Warning, fmt::format("{} is unset", u.variable),
                       fmt::format("provider '{}' reads an api key from it", u.provider)});
    }
    if (report.pepper_unset) {
        out.push_back({Severity::Warning, fmt::format("{} is unset", core::config::kKeyPepperEnv),
                       "db_virtual_keys are configured and [server] sets no key_pepper, so their digests are "
                       "checked without the pepper they were made with: every such key is refused as \"invalid "
                       "api key\""});
    }
    return out;
}

std::vector<Finding> environment_findings(const core::EnvLookup& env) {
    std::vector<Finding> out;
    // The control plane serves no cross-origin grants; an operator who sets this variable
    // expects browser pages of other origins to be let in, and they are not.
    if (auto origins = core::env_var(kCorsOriginsVar, env); origins && !core::text::is_blank(*origins)) {
        out.push_back({Severity::Warning, fmt::format("{} has no effect", kCorsOriginsVar),
                       "the control plane grants no cross-origin access whatever this variable holds; "
                       "the dashboard works from the control plane's own origin"});
    }
    return out;
}

// Title and detail are folded separately, so a line break in a file path or parser message can't
// split a finding over several output lines. An empty detail also drops the colon, leaving for
// instance "warning: X is unset".
std::string format_finding(const Finding& f) {
    std::string line = f.severity == Severity::Error ? "error: " : "warning: ";
    line += fold_lines(f.title);
    if (const std::string detail = fold_lines(f.detail); !detail.empty()) {
        line += ": ";
        line += detail;
    }
    return line;
}

// In strict mode the mere presence of a finding fails the check; an empty list passes in both
// modes. check_summary decides its verdict by its own conditions, so a change to the rule here
// must be made there as well.
bool check_fails(const std::vector<Finding>& findings, bool strict) {
    return std::any_of(findings.begin(), findings.end(),
                       [strict](const Finding& f) { return f.severity == Severity::Error || strict; });
}

std::string check_summary(const std::vector<Finding>& findings, bool strict) {
    const auto errors = static_cast<std::size_t>(
        std::count_if(findings.begin(), findings.end(), [](const Finding& f) { return f.severity == Severity::Error; }));
    // Everything that isn't an error is counted as a warning, so a further severity level would
    // need its own count.
    const std::size_t warnings = findings.size() - errors;
    std::string verdict = "check passed";
    if (errors > 0) {
        verdict = "check failed";
    } else if (strict && warnings > 0) {
        // Names the flag only when warnings alone caused the failure: no errors and two warnings
        // give "check failed under --strict: 0 errors, 2 warnings", while one error gives "check
        // failed: 1 error, 0 warnings" in either mode.
        verdict = "check failed under --strict";
    }
    return fmt::format("{}: {}, {}", verdict, count_text(errors, "error"), count_text(warnings, "warning"));
}

core::Result<void> run_check(const CheckArgs& args, std::FILE* out) {
    std::vector<Finding> findings;
    if (args.config) findings = config_findings(*args.config, inspect_config(*args.config, core::process_env));
    auto env = environment_findings(core::process_env);
    findings.insert(findings.end(), env.begin(), env.end());

    for (const auto& f : findings) fmt::print(out, "{}\n", format_finding(f));
    const std::string summary = check_summary(findings, args.strict);
    // On failure the summary is returned, not printed to out, because main writes the error to
    // stderr and exits with 1. Flushing first puts the findings ahead of that line when both
    // streams go to the same place.
    if (check_fails(findings, args.strict)) {
        std::fflush(out);
        return core::CoreError::config(summary);
    }
    fmt::print(out, "{}\n", summary);
    std::fflush(out);
    return {};
}

}  // namespace zarvex::app
