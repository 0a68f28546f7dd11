/*
 * Tests the configuration check from the inside out. Hand-made findings and reports go through the
 * formatting, verdict and collecting functions first, with the environment passed in as a lookup
 * function; then the real executable runs on files in a temporary directory. There, findings are
 * expected on standard output, one per line and followed by a summary when the check passes, while
 * a failed check puts its summary in the error line on standard error. Errors always fail the
 * check, and warnings fail it only under `--strict`, so most inputs are tried with that difference
 * in mind.
 */
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "app/deploy_fixture.hpp"
#include "app/preflight.hpp"

using namespace zarvex::app;
using zarvex::core::CoreError;
using zarvex::core::TomlError;

TEST(Preflight, FindingLines) {
    struct Case {
        Finding finding;
        std::string line;
    };
    // A finding is printed as severity, title and detail joined by ": ", and an empty detail drops
    // its separator. Line breaks inside a text become "; " so that one finding stays one line: of
    // the five lines in the TOML detail, the two holding only a gutter or caret go and the other
    // three are joined.
    const Case cases[] = {
        {{Severity::Error, "config problem", "provider has an empty name"},
         "error: config problem: provider has an empty name"},
        {{Severity::Warning, "ZARVEX_CORS_ALLOW_ORIGINS has no effect", ""},
         "warning: ZARVEX_CORS_ALLOW_ORIGINS has no effect"},
        // A TOML error's quoted line stays; its gutter and caret lines go.
        {{Severity::Error, "config file a.toml is not usable",
          "toml parse error: TOML parse error at line 2, column 8\n  |\n2 | port = x\n  |        ^\ninvalid value"},
         "error: config file a.toml is not usable: toml parse error: TOML parse error at line 2, column 8; "
         "2 | port = x; invalid value"},
        // Control characters never break the line, wherever they come from.
        {{Severity::Error, "config file a\nb.toml is not usable", "io error:\tgone\r"},
         "error: config file a; b.toml is not usable: io error: gone"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_finding(c.finding), c.line);
}

TEST(Preflight, VerdictAndSummary) {
    const Finding err{Severity::Error, "e", ""};
    const Finding warn{Severity::Warning, "w", ""};
    struct Case {
        std::vector<Finding> findings;
        bool strict;
        bool fails;
        std::string summary;
    };
    // "under --strict" appears only when warnings alone cause the failure. With two errors and a
    // warning the strict run says plain "check failed", as it would have failed anyway. The nouns
    // follow their counts: 1 error, but 0 errors and 2 errors.
    const Case cases[] = {
        {{}, false, false, "check passed: 0 errors, 0 warnings"},
        {{}, true, false, "check passed: 0 errors, 0 warnings"},
        {{warn}, false, false, "check passed: 0 errors, 1 warning"},
        {{warn, warn}, true, true, "check failed under --strict: 0 errors, 2 warnings"},
        {{err}, false, true, "check failed: 1 error, 0 warnings"},
        {{err, err, warn}, true, true, "check failed: 2 errors, 1 warning"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_fails(c.findings, c.strict), c.fails) << c.summary;
        EXPECT_EQ(check_summary(c.findings, c.strict), c.summary);
    }
}

TEST(Preflight, ConfigFindingsFromAReport) {
    ConfigReport failed;
    failed.load_error = CoreError::config("expected an array or a { readonly, default } table");
    // A load error must be the only finding: this entry is set to show that problems are not
    // reported next to it.
    failed.problems = {"ignored"};
    EXPECT_EQ(config_findings("x.toml", failed),
              (std::vector<Finding>{{Severity::Error, "config file x.toml is not usable",
                                     "config error: expected an array or a { readonly, default } table"}}));

    // The report keeps problems and host-pin warnings in separate lists; the findings put the
    // errors first and keep the order within each list.
    ConfigReport loaded;
    loaded.problems = {"provider has an empty name", "duplicate route model 'm'"};
    loaded.custom_base_warnings = {"provider 'p' (Openrouter) sets allow_custom_api_base and points at "
                                   "http://10.0.0.1, so its key travels to a host zarvex cannot vouch for"};
    EXPECT_EQ(config_findings("x.toml", loaded),
              (std::vector<Finding>{{Severity::Error, "config problem", "provider has an empty name"},
                                    {Severity::Error, "config problem", "duplicate route model 'm'"},
                                    {Severity::Warning, "provider opts out of its host pin",
                                     loaded.custom_base_warnings[0]}}));
    // An empty report gives no findings, which the summary counts as a pass.
    EXPECT_TRUE(config_findings("x.toml", ConfigReport{}).empty());

    // Skipped keys and missing secrets are warnings, after the problems.
    ConfigReport skipped;
    skipped.problems = {"provider has an empty name"};
    skipped.unknown_keys = {{"routes[0].wieght", "weight", false, 7, 10}, {"extras", "", true, 9, 1}};
    skipped.unset_key_variables = {{"openai", "OPENAI_API_KEY"}};
    // Reported last, after the unset provider variables, although each of the two is a warning.
    skipped.pepper_unset = true;
    std::vector<std::string> lines;
    for (const auto& f : config_findings("x.toml", skipped)) lines.push_back(format_finding(f));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "error: config problem: provider has an empty name",
                         "warning: unknown config key: routes[0].wieght at line 7, column 10 is ignored; "
                         "did you mean weight?",
                         "warning: unknown config section: extras at line 9, column 1 is ignored",
                         "warning: OPENAI_API_KEY is unset: provider 'openai' reads an api key from it",
                         "warning: ZARVEX_KEY_PEPPER is unset: db_virtual_keys are configured and [server] sets no "
                         "key_pepper, so their digests are checked without the pepper they were made with: every "
                         "such key is refused as \"invalid api key\"",
                     }));
}

TEST(Preflight, CorsOriginsVariable) {
    struct Case {
        std::optional<std::string> value;
        std::size_t findings;
    };
    // A value that is not UTF-8 counts as unset.
    const Case cases[] = {{std::nullopt, 0}, {"", 0}, {"  ", 0}, {"\xff", 0}, {"https://app.example", 1}, {"*", 1}};
    // Empty and blank values count as unset and give no finding; "*" is reported just like a
    // single origin.
    for (const auto& c : cases) {
        // The lookup is a function argument, so each case supplies its own value and the test
        // process's real environment is neither read nor changed. Every other name is answered as
        // unset, so a finding can come only from this variable.
        const auto found = environment_findings([&](std::string_view name) -> std::optional<std::string> {
            if (name == "ZARVEX_CORS_ALLOW_ORIGINS") return c.value;
            return std::nullopt;
        });
        ASSERT_EQ(found.size(), c.findings) << c.value.value_or("<unset>");
        // The unset cases have no first element to look at.
        if (!found.empty()) {
            EXPECT_EQ(found[0].severity, Severity::Warning);
            EXPECT_EQ(found[0].title, "ZARVEX_CORS_ALLOW_ORIGINS has no effect");
        }
    }
}

using CheckBinary = zarvex::test::DeployDir;

TEST_F(CheckBinary, EnvironmentOnlyWarningFailsUnderStrict) {
    // The directory is empty here, so this also shows that `check` passes without a configuration
    // file. `run` removes the variables that would add findings, whatever the developer's shell
    // has set.
    auto plain = run("check");
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "check passed: 0 errors, 0 warnings\n");

    // Written as a shell assignment because `run` places it in the command line after the
    // removals, which sets the variable again for this one process.
    const std::string cors = "ZARVEX_CORS_ALLOW_ORIGINS=https://app.example";
    auto warned = run("check", cors);
    EXPECT_EQ(warned.status, 0) << warned.err;
    EXPECT_NE(warned.out.find("warning: ZARVEX_CORS_ALLOW_ORIGINS has no effect: "), std::string::npos) << warned.out;
    EXPECT_NE(warned.out.find("check passed: 0 errors, 1 warning"), std::string::npos) << warned.out;

    auto strict = run("check --strict", cors);
    EXPECT_EQ(strict.status, 1);
    EXPECT_NE(strict.out.find("warning: ZARVEX_CORS_ALLOW_ORIGINS"), std::string::npos) << strict.out;
    // The warning is the same in both runs; `--strict` changes the exit status and moves the
    // summary from standard output to the error line.
    EXPECT_EQ(strict.err, "Error: Config(\"check failed under --strict: 0 errors, 1 warning\")\n");
}

TEST_F(CheckBinary, ATomlErrorReachesStderrWithoutTheQuotedLine) {
    // `check` shows the operator the quoted line; the process's error line never holds it.
    write("bad.toml", "[server]\napi_key = \"sk-live-abc123\" trailing\n");
    auto up = run("easy-up --config bad.toml");
    EXPECT_EQ(up.status, 1);
    EXPECT_EQ(up.err.rfind("Error: Toml(TomlError { message: ", 0), 0u) << up.err;
    // The position is still given, so the operator can find the line without its content being
    // shown.
    EXPECT_NE(up.err.find("line: 2, column: "), std::string::npos) << up.err;
    EXPECT_EQ(up.err.find("sk-live"), std::string::npos) << up.err;
    // Same file, other command: the quoted line is expected on standard output, and only there.
    auto checked = run("check --config bad.toml");
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.out.find("2 | api_key = \"sk-live-abc123\" trailing"), std::string::npos) << checked.out;
    EXPECT_EQ(checked.err.find("sk-live"), std::string::npos) << checked.err;
}

// A misspelt key is read by nothing: without a warning, `require_auht` would leave keyless
// requests served while the check passes.
TEST_F(CheckBinary, KeysNoReaderKnowsFailTheStrictCheck) {
    write("typo.toml", "[server]\nrequire_auht = true\n\n[servr]\nport = 1\n");
    auto plain = run("check --config typo.toml");
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out,
              "warning: unknown config key: server.require_auht at line 2, column 16 is ignored; did you mean "
              "require_auth?\n"
              "warning: unknown config section: servr at line 4, column 1 is ignored; did you mean server?\n"
              "check passed: 0 errors, 2 warnings\n");
    auto strict = run("check --strict --config typo.toml");
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.err, "Error: Config(\"check failed under --strict: 0 errors, 2 warnings\")\n");
}

// Secrets that the file names and the environment lacks: provider key variables of both
// tiers (a pool entry with an inline key needs none), and the pepper of database keys.
TEST_F(CheckBinary, SecretsMissingFromTheEnvironmentAreWarnings) {
    // One provider sits in each tier, so a check that looked at just one of them would miss a
    // variable. The names start with ZX_CHECK_ because `run` does not remove them from the
    // environment.
    const std::string providers =
        "[[providers.readonly]]\nname = \"openai\"\nkind = \"openai\"\napi_base = \"https://api.openai.com\"\n"
        "api_key_env = \"ZX_CHECK_OPENAI_KEY\"\n"
        "[[providers.default]]\nname = \"pooled\"\nkind = \"groq\"\napi_base = \"https://api.groq.com/openai/v1\"\n"
        "api_keys = [{ env = \"ZX_CHECK_POOL_KEY\" }, { key = \"inline\" }]\n";
    const std::string keys = "[[db_virtual_keys]]\nid = \"k1\"\nkey_hash = \"abc\"\n";
    write("secrets.toml", providers + keys);
    // Differs from `secrets.toml` only in the `[server]` pepper, so the missing third warning
    // below can have no other cause.
    write("peppered.toml", "[server]\nkey_pepper = \"p\"\n" + providers + keys);
    const std::string openai = "warning: ZX_CHECK_OPENAI_KEY is unset: provider 'openai' reads an api key from it";
    const std::string pool = "warning: ZX_CHECK_POOL_KEY is unset: provider 'pooled' reads an api key from it";
    const std::string pepper = "warning: ZARVEX_KEY_PEPPER is unset: ";
    struct Case {
        std::string file;
        std::string env;
        std::vector<std::string> line_starts;  // every finding line, in order
    };
    // In the second case the pool variable is set but empty, which is enough to draw no unset
    // warning. The third shows that a pepper in the file makes the environment variable
    // unnecessary.
    const Case cases[] = {
        {"secrets.toml", "", {openai, pool, pepper}},
        {"secrets.toml", "ZX_CHECK_OPENAI_KEY=a ZX_CHECK_POOL_KEY= ZARVEX_KEY_PEPPER=p", {}},
        {"peppered.toml", "", {openai, pool}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + c.env);
        auto r = run("check --config " + c.file, c.env);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // One more than the findings, for the summary line. It must be an assertion that stops the
        // test, since the loop below indexes `lines` by the expected count.
        ASSERT_EQ(lines.size(), c.line_starts.size() + 1) << r.out;
        for (std::size_t i = 0; i < c.line_starts.size(); ++i)
            EXPECT_EQ(lines[i].rfind(c.line_starts[i], 0), 0u) << lines[i];
        EXPECT_EQ(lines.back(), "check passed: 0 errors, " + std::to_string(c.line_starts.size()) +
                                    (c.line_starts.size() == 1 ? " warning" : " warnings"));
    }
}
