/*
 * Checks the text forms of core errors: the display string for an operator, the compact and pretty
 * debug strings, the loggable text and the optional cause. Each case builds an error through a
 * factory function and compares whole strings, so wording, punctuation and escaping are all
 * pinned. The TOML cases also check which forms carry the quoted input line and which drop it.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "core/error.hpp"

using zarvex::core::CoreError;
using zarvex::core::IoError;

TEST(CoreError, DisplayPrefixesAndCauses) {
    struct Case {
        CoreError err;
        std::string display;
        std::string debug;
        bool has_cause;
    };
    // Display copies the payload raw, so the quote and newline in the second case stay as they
    // are, while debug escapes them and adds outer quotes. An empty payload still leaves the
    // prefix with its trailing space.
    const Case cases[] = {
        {CoreError::config(""), "config error: ", "Config(\"\")", false},
        {CoreError::config("bad \"x\"\nnext"), "config error: bad \"x\"\nnext", R"(Config("bad \"x\"\nnext"))", false},
        {CoreError::upstream("boom"), "upstream error: boom", "Upstream(\"boom\")", false},
        {CoreError::not_found("k"), "not found: k", "NotFound(\"k\")", false},
        {CoreError::store("s"), "store error: s", "Store(\"s\")", false},
        {CoreError::unauthorized(), "unauthorized", "Unauthorized", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.display(), c.display);
        EXPECT_EQ(c.err.debug(), c.debug);
        EXPECT_EQ(c.err.cause().has_value(), c.has_cause);
    }
}

TEST(CoreError, IoErrorNamesItsCause) {
    auto err = CoreError::io(IoError::from_errno(ENOENT));
    EXPECT_EQ(err.display(), "io error: No such file or directory");
    // A fatal check, because the next line dereferences the optional cause.
    ASSERT_TRUE(err.cause());
    EXPECT_EQ(*err.cause(), "No such file or directory");
    EXPECT_EQ(err.debug(), R"(Io(IoError { code: 2, message: "No such file or directory" }))");
}

TEST(CoreError, TomlDebugFormHoldsNoInput) {
    auto err = CoreError::toml({"TOML parse error at line 2, column 3\n  |\n2 | k = secret\n  |   ^\nbad", 2, 3});
    // A search backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(err.display().rfind("toml parse error: TOML parse error at line 2, column 3", 0), 0u);
    EXPECT_EQ(err.debug().find("input"), std::string::npos);
    EXPECT_NE(err.debug().find("line: 2, column: 3"), std::string::npos);
}

TEST(CoreError, TomlDebugAndLogFormsLeaveOutTheQuotedLine) {
    auto err = CoreError::toml(
        {"TOML parse error at line 2, column 22\n  |\n2 | api_key = \"sk-live-abc123\" x\n  |                      ^\n"
         "expected newline",
         2, 22});
    // The operator's text keeps the quote; the debug and log forms do not.
    EXPECT_NE(err.display().find("sk-live-abc123"), std::string::npos);
    // Only the text after the caret line survives as the message.
    EXPECT_EQ(err.debug(), R"(Toml(TomlError { message: "expected newline", line: 2, column: 22 }))");
    EXPECT_EQ(err.debug(true).find("sk-live"), std::string::npos);
    EXPECT_EQ(loggable_text(err), "toml parse error: expected newline");
    EXPECT_EQ(loggable_text(CoreError::config("x")), "config error: x");
}

TEST(CoreError, PrettyDebugPutsPayloadOnItsOwnLine) {
    EXPECT_EQ(CoreError::config("x").debug(true), "Config(\n    \"x\",\n)");
    EXPECT_EQ(CoreError::unauthorized().debug(true), "Unauthorized");
}
