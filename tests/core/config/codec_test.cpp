// The codec with a record of its own: a custom field codec and a free-form value plug
// into the same field table as the built-in ones.

#include "core/config/codec.hpp"

#include <random>

#include <gtest/gtest.h>

#include "core/config/server_records.hpp"
#include "record_test_util.hpp"

namespace zarvex::core::config {
namespace {

// An irregular form: a number of seconds written either as an integer or as "<n>s".
struct Seconds {
    // The comparison below lets records holding a Seconds be compared as a whole.
    std::uint64_t value = 0;
    bool operator==(const Seconds&) const = default;
};
// Supplies the four operations that the field table calls. Only the TOML reader adds a form of its
// own; the other three pass the number on to U64, so a wait given in TOML as "30s" is written as
// the plain integer 30.
struct SecondsCodec {
    static TomlStatus read_toml(const TomlValue& v, Seconds& out) {
        // The empty check must precede back(), which is undefined on an empty string. For "30s"
        // the substring keeps the first two characters and 30 is stored.
        if (v.kind == TomlValue::Kind::String && !v.text.empty() && v.text.back() == 's') {
            out.value = std::stoull(v.text.substr(0, v.text.size() - 1));
            return {};
        }
        // Integers, and strings without the suffix, end up here, so U64 decides what is accepted
        // and which status is returned.
        return U64::read_toml(v, out.value);
    }
    static Result<void> read_json(json::PullReader& r, Seconds& out) { return U64::read_json(r, out.value); }
    static bool to_value(const Seconds& s, json::Value& out) { return U64::to_value(s.value, out); }
    static bool write_text(json::TextWriter& w, const Seconds& s) { return U64::write_text(w, s.value); }
};

struct Sample {
    std::string name;
    // A nonzero default lets the tests tell a skipped field, which stays at 7, from one that was
    // read as 0.
    Seconds wait{7};
    json::Value params = json::Value::object();
    std::optional<std::string> token;

    // The table is built on the first call and shared afterwards. Its order gives the positions in
    // the array form, so ["a"] sets name, and also the key order of to_json_text.
    static const RecordDesc<Sample>& describe() {
        static const RecordDesc<Sample> d{"Sample",
                                          {
                                              field<&Sample::name, void, required>("name"),
                                              field<&Sample::wait, SecondsCodec>("wait"),
                                              field<&Sample::params, JsonValueCodec>("params"),
                                              field<&Sample::token, void, FieldOptions{Need::Defaulted, Omit::WhenNone, Redact::Secret}>(
                                                  "token"),
                                          }};
        return d;
    }
    bool operator==(const Sample&) const = default;
};

TEST(Codec, CustomAndFreeFormFields) {
    // Each row holds the TOML text, the JSON text, the expected record and then the TOML and JSON
    // error texts. The JSON errors add a line and column: in the last row, column 34 is the
    // bracket that follows the comma.
    const testing::ReadCase<Sample> cases[] = {
        {"[v]\nname = \"a\"\nwait = \"30s\"\nparams = { t = 1979-05-27, n = [1, 2.5, true] }",
         R"({"name": "a", "wait": 30, "params": {"t": "1979-05-27", "n": [1, 2.5, true]}})",
         testing::make<Sample>([](auto& s) {
             s.name = "a";
             s.wait = Seconds{30};
             // The keys stand in a different order from the input, so equality must not depend on
             // member order. The TOML date is expected as a plain string.
             s.params = json::Value::parse(R"({"n":[1,2.5,true],"t":"1979-05-27"})");
         })},
        {"v = [\"a\"]", R"(["a"])", testing::make<Sample>([](auto& s) { s.name = "a"; })},
        {"v = []", "[]", {}, "invalid length 0, expected struct Sample with 4 elements",
         "invalid length 0, expected struct Sample with 4 elements at line 1 column 2"},
        {"", R"({"name": "a", "params": {"x": [1,]}})", {}, {}, "trailing comma at line 1 column 34"},
    };
    testing::run_cases(cases);

    Sample s;
    s.name = "n";
    EXPECT_EQ(to_json_text(s), R"({"name":"n","wait":7,"params":{}})");
    // With a token set, the direct text shows the redaction mark, while the value tree below keeps
    // the real "t" and sorts its keys.
    s.token = "t";
    EXPECT_EQ(to_json_text(s), R"({"name":"n","wait":7,"params":{},"token":"[REDACTED]"})");
    EXPECT_EQ(json::to_text(*to_value(s)), R"({"name":"n","params":{},"token":"t","wait":7})");
}

TEST(Codec, UrlUserinfoRedaction) {
    // With a colon, the user name stays and everything from the first colon up to the @ is
    // replaced, as in u:p:q. Without one, the whole userinfo goes. An @ after the path or query
    // has begun changes nothing.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"http://u:p@h:1/x", "http://u:[REDACTED]@h:1/x"},
        {"https://tok@h", "https://[REDACTED]@h"},
        {"https://h/p@x", "https://h/p@x"},
        {"https://h?q=a@b", "https://h?q=a@b"},
        {"http://u:p:q@h", "http://u:[REDACTED]@h"},
        {"h", "h"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact_url_userinfo(in), out) << in;
}

// Truncated and mutated snapshot texts never crash the readers; each gives a record or an
// error.
TEST(Codec, DamagedSnapshotTextsFailCleanly) {
    LoggingConfig l;
    l.clickhouse_url = "http://ch";
    l.payload_capture.models = {"m1", "m2"};
    const std::string good = json::to_text(*to_value(l));
    // The fixed seed repeats the same damage on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (std::size_t cut = 0; cut <= good.size(); ++cut) {
        json::PullReader r(std::string_view(good).substr(0, cut));
        auto res = read_json<LoggingConfig>(r);
        if (cut < good.size()) {
            // Either the record reader or finish may report the cut; finish is called only if the
            // record was read.
            EXPECT_FALSE(res.ok() && r.finish().ok());
        }
    }
    const char noise[] = "{}[],:\"\\0a-.eE ";
    for (int i = 0; i < 2000; ++i) {
        std::string t = good;
        // One subtracted from sizeof keeps the terminating zero byte out of the choice. The pick
        // may equal the character it replaces, so the text can stay valid and the result is not
        // checked.
        t[rng() % t.size()] = noise[rng() % (sizeof noise - 1)];
        json::PullReader r(t);
        (void)read_json<LoggingConfig>(r);
    }
}

}  // namespace
}  // namespace zarvex::core::config
