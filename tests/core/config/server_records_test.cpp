/*
 * Checks how the server, TLS and client sections are read from TOML and JSON and how they are
 * written out. Read tests are tables of a TOML text, a JSON text, the expected value and the two
 * error texts, handed to run_cases. Writer tests compare the value tree, which keeps the key
 * pepper, with the JSON text, which masks it. That difference also matters for the round trips at
 * the end.
 */
#include "core/config/server_records.hpp"

#include <gtest/gtest.h>

#include "record_test_util.hpp"

namespace zarvex::core::config {
namespace {

using testing::make;
using testing::ReadCase;
using testing::run_cases;

TEST(ServerRecords, ServerTlsClientRead) {
    // The port is a u16, so 65536 and -1 are refused. In the `max_body_bytes` row the expected
    // value belongs to the JSON text alone: 18446744073709551615 (2^64 - 1) reads, while the TOML
    // -1 must fail. The unknown key `Port` is skipped along with its nested content. Null leaves
    // optional fields unset but is an error for `host`. Six positional elements fit, a seventh
    // does not.
    const ReadCase<ServerConfig> server[] = {
        {"[v]\n", "{}", ServerConfig{}},
        {"v = []", "[]", ServerConfig{}},
        {"v = [\"127.0.0.1\", 8080]", R"(["127.0.0.1", 8080])", make<ServerConfig>([](auto& c) {
             c.host = "127.0.0.1";
             c.port = 8080;
         })},
        {"v = [\"h\", 1, \"p\", \"/m\", 2, true, 7]", R"(["h", 1, "p", "/m", 2, true, 7])", {},
         "invalid length 7, expected fewer elements in array", "trailing characters at line 1 column 30"},
        {"[v]\nport = 65536", R"({"port": 65536})", {}, "invalid value: integer `65536`, expected u16\nin `port`",
         "invalid value: integer `65536`, expected u16 at line 1 column 14"},
        {"[v]\nport = -1", R"({"port": -1})", {}, "invalid value: integer `-1`, expected u16\nin `port`",
         "invalid value: integer `-1`, expected u16 at line 1 column 11"},
        {"[v]\nport = \"80\"", R"({"port": "80"})", {}, "invalid type: string \"80\", expected u16\nin `port`",
         "invalid type: string \"80\", expected u16 at line 1 column 13"},
        {"[v]\nmax_body_bytes = -1", R"({"max_body_bytes": 18446744073709551615})",
         make<ServerConfig>([](auto& c) { c.max_body_bytes = 18446744073709551615ull; }),
         "invalid value: integer `-1`, expected usize\nin `max_body_bytes`"},
        {"[v]\nkey_pepper = \"\"\nPort = 1", R"({"key_pepper": "", "Port": {"deep": [1, {}]}})",
         make<ServerConfig>([](auto& c) { c.key_pepper = ""; })},
        {"", R"({"require_auth": null, "key_pepper": null})", ServerConfig{}},
        {"", R"({"host": null})", {}, {}, "invalid type: null, expected a string at line 1 column 13"},
        {"", R"({"port": 1, "port": 2})", {}, {}, "duplicate field `port` at line 1 column 18"},
        {"v = 5", "5", {}, "invalid type: integer `5`, expected struct ServerConfig",
         "invalid type: integer `5`, expected struct ServerConfig at line 1 column 1"},
        {"v = 1979-05-27T07:32:00Z", "null", {},
         "invalid type: string \"1979-05-27T07:32:00Z\", expected struct ServerConfig",
         "invalid type: null, expected struct ServerConfig at line 1 column 4"},
        {"[v]\nhost = 1979-05-27", "", make<ServerConfig>([](auto& c) { c.host = "1979-05-27"; })},
    };
    run_cases(server);

    // A single path is not taken as a list of one; the field must be an array of strings.
    const ReadCase<TlsConfig> tls[] = {
        {"[v]\nca_bundles = [\"/a.pem\"]", R"({"ca_bundles": ["/a.pem"]})",
         make<TlsConfig>([](auto& c) { c.ca_bundles = {"/a.pem"}; })},
        {"[v]\nca_bundles = \"/a.pem\"", R"({"ca_bundles": "/a.pem"})", {},
         "invalid type: string \"/a.pem\", expected a sequence\nin `ca_bundles`",
         "invalid type: string \"/a.pem\", expected a sequence at line 1 column 23"},
        {"[v]\nca_bundles = [1]", R"({"ca_bundles": [1]})", {},
         "invalid type: integer `1`, expected path string\nin `ca_bundles`",
         "invalid type: integer `1`, expected path string at line 1 column 17"},
    };
    run_cases(tls);

    // The first row spells out `x-request-id`, because comparing with a default ClientConfig alone
    // would not notice a changed default. Injected headers sort by byte order, `A` before `a`, and
    // when `a` is given twice the later "2" stays.
    const ReadCase<ClientConfig> client[] = {
        {"[v]\n", "{}", make<ClientConfig>([](auto& c) { c.request_id_header = "x-request-id"; })},
        {"[v.injected_headers]\nz = \"1\"\na = \"2\"\nA = \"3\"",
         R"({"injected_headers": {"z": "1", "a": "0", "a": "2", "A": "3"}})",
         make<ClientConfig>([](auto& c) { c.injected_headers = {{"A", "3"}, {"a", "2"}, {"z", "1"}}; })},
        {"v = [\"https://gw\", [\"x-a\"]]", R"(["https://gw", ["x-a"]])", make<ClientConfig>([](auto& c) {
             // By position, the base URL comes first and the forwarded headers second.
             c.public_base_url = "https://gw";
             c.forwarded_headers = {"x-a"};
         })},
        {"v = [\"a\", [], {}, \"r\", 5]", R"(["a", [], {}, "r", 5])", {},
         "invalid length 5, expected fewer elements in array", "trailing characters at line 1 column 20"},
        {"[v]\ninjected_headers = [1]", R"({"injected_headers": {"a": 1}})", {},
         "invalid type: sequence, expected a map\nin `injected_headers`",
         "invalid type: integer `1`, expected a string at line 1 column 28"},
        {"", R"({"public_base_url": null})", ClientConfig{}},
    };
    run_cases(client);
}

// Port 4000 and a body limit of 33554432 bytes (32 * 1024 * 1024) are defaults, so changing one
// means changing these strings.
TEST(ServerRecords, ServerWriters) {
    ServerConfig s;
    s.key_pepper = "pepper";
    json::Value root = json::Value::object();
    // The value tree carries the pepper in clear, so its output must not be treated like the
    // masked text below.
    testing::member_to_value<ServerConfig>("server", s, root);
    EXPECT_EQ(
        json::to_text(root),
        R"({"server":{"host":"0.0.0.0","key_pepper":"pepper","max_body_bytes":33554432,"metrics_path":"/metrics","port":4000,"require_auth":null}})");
    json::TextWriter w;
    w.begin_object();
    // In the text form the same pepper is replaced by a fixed marker, and the keys follow the
    // record's order instead of being sorted.
    testing::write_member_json<ServerConfig>("server", w, s);
    s.key_pepper = "";
    // Reuses the name `server` within one object; the writer does not object to repeated member
    // names.
    testing::write_member_json<ServerConfig>("server", w, s);
    w.end_object();
    EXPECT_EQ(
        w.text(),
        R"({"server":{"host":"0.0.0.0","port":4000,"key_pepper":"[REDACTED]","metrics_path":"/metrics","max_body_bytes":33554432,"require_auth":null},)"
        R"("server":{"host":"0.0.0.0","port":4000,"key_pepper":"","metrics_path":"/metrics","max_body_bytes":33554432,"require_auth":null}})");

    TlsConfig bad;
    // The byte 0xff cannot occur in UTF-8. It sits in the second path, so the check has to go
    // beyond the first. The dot after it ends the hex escape.
    bad.ca_bundles = {"/ok.pem", "/bad\xff.pem"};
    EXPECT_EQ(to_value(bad).error().message(), "path contains invalid UTF-8 characters");
    json::TextWriter w2;
    // Both ways of writing report the problem as a returned error with the same message.
    EXPECT_EQ(write_json(w2, bad).error().message(), "path contains invalid UTF-8 characters");
}

TEST(ServerRecords, RoundTrips) {
    // No pepper is set in this document, so masking does not come into play.
    testing::expect_round_trip<ServerConfig>(
        "[v]\nhost = \"::1\"\nport = 1\nmetrics_path = \"/m\"\nrequire_auth = false", true);
    // The JSON text holds the marker in place of `s`, so the pepper cannot be recovered from it.
    // This is the one call here that passes false.
    testing::expect_round_trip<ServerConfig>("[v]\nkey_pepper = \"s\"", false);
    testing::expect_round_trip<TlsConfig>("[v]\nca_bundles = [\"/a\", \"/b\"]");
    // The repeated forwarded header and the unsorted injected ones check that lists keep repeats
    // and that map order is no obstacle.
    testing::expect_round_trip<ClientConfig>(
        "[v]\npublic_base_url = \"\"\nforwarded_headers = [\"a\", \"a\"]\ninjected_headers = {b = \"1\", a = \"2\"}");
}

}  // namespace
}  // namespace zarvex::core::config
