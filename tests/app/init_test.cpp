/*
 * Tests `init` at three levels: its helpers for secrets, digests, quoting and file creation, then
 * `run_init` called in-process, then the real executable. The in-process tests read back both
 * written files and check them against each other: secrets belong in the environment file alone,
 * while the configuration holds a digest made from them. The failure cases check what is left on
 * disk as well as the error, since a refused or failed run must neither change an existing file
 * nor leave a new one behind.
 */
#include <sys/stat.h>

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "app/deploy_fixture.hpp"
#include "app/init.hpp"

using namespace zarvex::app;
using zarvex::test::DeployDir;

namespace {

// True for an empty string too, so callers check the length or prefix separately.
bool is_lower_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// NAME=value lines of an environment file; comments and blank lines skipped.
std::map<std::string, std::string> parse_env_file(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Splits at the first '=', so a value may itself contain '='. A repeated name keeps its
        // last value.
        out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// The quoted value of `key = "..."` in a TOML text.
std::string toml_string(const std::string& text, const std::string& key) {
    // The leading newline ties the match to the start of a line, so looking up `id` cannot stop at
    // a longer key that ends in "id". It also means that a key on the very first line is not
    // found.
    const auto at = text.find("\n" + key + " = \"");
    if (at == std::string::npos) return {};
    // Skips the newline, the key and the four characters ` = "`: for `id` that is 2 + 5 = 7
    // characters past `at`.
    const auto start = at + key.size() + 5;
    return text.substr(start, text.find('"', start) - start);
}

// Restores the umask when the test ends.
struct UmaskGuard {
    // `umask` installs the new mask and returns the previous one, so one call both sets and saves.
    // The mask belongs to the whole process and would otherwise carry over into later tests.
    explicit UmaskGuard(mode_t m) : old(::umask(m)) {}
    ~UmaskGuard() { ::umask(old); }
    mode_t old;
};

}  // namespace

TEST(InitSecrets, FreshHexSecretsOfFullLength) {
    const InitSecrets a = generate_init_secrets();
    const InitSecrets b = generate_init_secrets();
    for (const auto* s : {&a.admin_token, &a.internal_token, &a.key_pepper}) {
        EXPECT_EQ(s->size(), 64u);
        EXPECT_TRUE(is_lower_hex(*s)) << *s;
    }
    ASSERT_EQ(a.virtual_key.rfind("zvk_", 0), 0u);
    // Four characters of prefix and 48 hex digits.
    EXPECT_EQ(a.virtual_key.size(), 52u);
    EXPECT_TRUE(is_lower_hex(a.virtual_key.substr(4)));
    // A set drops duplicates, so eight entries prove that no secret repeats within one call or
    // between the two.
    const std::set<std::string> all{a.admin_token, a.internal_token, a.key_pepper, a.virtual_key,
                                    b.admin_token, b.internal_token, b.key_pepper, b.virtual_key};
    EXPECT_EQ(all.size(), 8u);
}

TEST(InitSecrets, DigestIsPepperSeparatorKey) {
    // sha256("pepper" 0x1F "zvk_abc"), computed independently.
    EXPECT_EQ(virtual_key_digest("pepper", "zvk_abc"), "de1f70a6e541fb591345a17367a8923bdc60a05e031b7b5d506c514e65e15648");
    // Without the separator both sides would hash the same bytes, "pepperzvk_abc"; the separator
    // keeps the boundary between pepper and key part of the input.
    EXPECT_NE(virtual_key_digest("", "pepperzvk_abc"), virtual_key_digest("pepper", "zvk_abc"));
}

TEST(ShellQuote, QuotesOnlyWhenNeeded) {
    // Inside single quotes a shell expands nothing, so `$HOME/x` stays literal. A single quote
    // cannot appear there, so "it's" closes the quotes, adds an escaped quote and opens them
    // again. The empty string needs '' to remain an argument at all.
    const std::pair<const char*, const char*> cases[] = {
        {"zarvex.toml", "zarvex.toml"},
        {"/etc/zarvex/prod.env", "/etc/zarvex/prod.env"},
        {"my config.toml", "'my config.toml'"},
        {"it's", "'it'\\''s'"},
        {"$HOME/x", "'$HOME/x'"},
        {"", "''"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(shell_quote(in), want) << in;
}

using InitTest = DeployDir;

TEST_F(InitTest, WritesBothFilesSecretsOnlyInTheOwnerOnlyEnvFile) {
    UmaskGuard umask_guard(0);  // the mode must not depend on a strict umask
    InitArgs args{path("zarvex.toml"), path("prod.env")};
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = ::open_memstream(&buf, &len);
    ASSERT_TRUE(run_init(args, out));
    // The stream has to be closed before `buf` and `len` are read: they are brought up to date
    // only by a flush or close. The buffer then belongs to the caller, who frees it.
    std::fclose(out);
    const std::string printed(buf, len);
    std::free(buf);

    // `mode_of` gives 0 for a file it cannot stat, so these two lines also prove that both files
    // exist.
    EXPECT_EQ(mode_of(args.env_file), 0600u);
    EXPECT_EQ(mode_of(args.config), 0644u);

    const auto env = parse_env_file(read(args.env_file));
    ASSERT_EQ(env.size(), 4u);
    const std::string toml = read(args.config);
    for (auto name : {kAdminTokenVar, kInternalTokenVar, kKeyPepperVar, kVirtualKeyVar}) {
        SCOPED_TRACE(std::string(name));
        const auto it = env.find(std::string(name));
        ASSERT_NE(it, env.end());
        // Stops the test before the searches below if a value is empty, because an empty string is
        // found at position 0 of any text.
        ASSERT_GE(it->second.size(), 48u);
        EXPECT_EQ(toml.find(it->second), std::string::npos) << "secret in the configuration";
        EXPECT_EQ(printed.find(it->second), std::string::npos) << "secret on standard output";
        EXPECT_NE(printed.find(std::string(name)), std::string::npos) << printed;
    }
    // Ties the two files together: the digest in the configuration must come from the very pepper
    // and key written to the environment file, or the first key would not match it.
    EXPECT_EQ(toml_string(toml, "key_hash"),
              virtual_key_digest(env.at(std::string(kKeyPepperVar)), env.at(std::string(kVirtualKeyVar))));
    EXPECT_EQ(toml_string(toml, "id"), kFirstKeyId);
    EXPECT_NE(printed.find("wrote " + args.config), std::string::npos) << printed;
    EXPECT_NE(printed.find("wrote " + args.env_file), std::string::npos) << printed;
    EXPECT_NE(printed.find("zarvex gateway --config " + args.config), std::string::npos) << printed;
}

TEST_F(InitTest, RefusesToOverwriteWithoutForce) {
    for (const char* existing : {"zarvex.toml", ".env"}) {
        SCOPED_TRACE(existing);
        // Both rounds share one directory, so each starts by clearing what the previous one left.
        std::filesystem::remove(path("zarvex.toml"));
        std::filesystem::remove(path(".env"));
        write(existing, "keep me\n");
        InitArgs args{path("zarvex.toml"), path(".env")};
        auto r = run_init(args, stdout);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find("refusing to overwrite " + path(existing)), std::string::npos)
            << r.error().message();
        EXPECT_NE(r.error().message().find("--force"), std::string::npos);
        EXPECT_EQ(read(path(existing)), "keep me\n");
        // Nothing half-written: the other file was not created either.
        const std::string other = std::string(existing) == "zarvex.toml" ? ".env" : "zarvex.toml";
        EXPECT_FALSE(std::filesystem::exists(path(other)));
    }
}

TEST_F(InitTest, ForceReplacesAndTheEnvFileBecomesOwnerOnly) {
    write("zarvex.toml", "old\n");
    write(".env", "OLD=1\n");
    ::chmod(path(".env").c_str(), 0644);
    // The third field is the force flag. The old `.env` was set to 0644 above, so the 0600
    // expected below shows that replacing a file does not keep its former mode.
    InitArgs args{path("zarvex.toml"), path(".env"), true};
    std::FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_TRUE(run_init(args, sink));
    std::fclose(sink);
    EXPECT_EQ(mode_of(args.env_file), 0600u);
    EXPECT_EQ(parse_env_file(read(args.env_file)).count("OLD"), 0u);
    EXPECT_NE(read(args.config).find("[[db_virtual_keys]]"), std::string::npos);
    // No temporary file is left beside them.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST_F(InitTest, AFailedConfigurationWriteTakesTheNewEnvFileBack) {
    // The configuration's directory does not exist, so that write must fail while `.env` could be
    // written. An `.env` left behind would make the next run without `--force` refuse to start.
    InitArgs args{path("no-dir/zarvex.toml"), path(".env")};
    auto r = run_init(args, stdout);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), zarvex::core::CoreError::Kind::Io);
    EXPECT_FALSE(std::filesystem::exists(path(".env")));
}

TEST_F(InitTest, RefusesOnePathForBothFiles) {
    InitArgs args{path("same"), path("same")};
    auto r = run_init(args, stdout);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the configuration file and the environment file must be different files");
    EXPECT_FALSE(std::filesystem::exists(path("same")));
}

TEST_F(InitTest, WriteNewFileCreatesWithTheModeAndRefusesExisting) {
    UmaskGuard umask_guard(0);
    ASSERT_TRUE(write_new_file(path("a"), "x", 0600));
    EXPECT_EQ(mode_of(path("a")), 0600u);
    auto again = write_new_file(path("a"), "y", 0600);
    ASSERT_FALSE(again);
    // The refused second call must not have truncated the file or written its "y".
    EXPECT_EQ(read(path("a")), "x");
    auto missing_dir = write_new_file(path("no/such/dir"), "x", 0600);
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().kind(), zarvex::core::CoreError::Kind::Io);
    EXPECT_NE(missing_dir.error().display().find(path("no/such/dir")), std::string::npos);
}

TEST_F(InitTest, BinaryWritesDefaultsAndRefusesASecondRun) {
    auto first = run("init");
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(mode_of(path(".env")), 0600u);
    EXPECT_TRUE(std::filesystem::exists(path("zarvex.toml")));

    auto second = run("init");
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err.rfind("Error: ", 0), 0u) << second.err;
    // The message has the bare relative name because the executable runs inside the directory with
    // its default paths.
    EXPECT_NE(second.err.find("refusing to overwrite zarvex.toml"), std::string::npos) << second.err;

    // `--force` is needed for `zarvex.toml`, which the first run wrote; `other.env` is new.
    auto forced = run("init --force --env-file other.env");
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(mode_of(path("other.env")), 0600u);
}
