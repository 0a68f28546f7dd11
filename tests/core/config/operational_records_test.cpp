/*
 * Reads operational config records from TOML and JSON, compares the result with an expected value
 * or an exact error text, then tries the semantic checks and the two JSON writers on some of them.
 * In the tables the TOML text holds the record under the key `v`, while the JSON text is the
 * record itself. TOML errors name the failing key on a second line and JSON errors end in a line
 * and column, so a row carries a separate message for each format. Reading and checking are
 * separate steps: a value such as a zero capacity is read without complaint and reported later by
 * a check function.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "core/config/record_checks.hpp"
#include "core/config/server_records.hpp"
#include "record_test_util.hpp"

namespace zarvex::core::config {
namespace {

using testing::make;
using testing::ReadCase;
using testing::run_cases;

TEST(OperationalRecords, RetryCooldownTimeoutBreakerRead) {
    // A record can also be given as an array whose elements fill the fields in order, so `[5]`
    // sets `max_retries` and leaves the rest at their defaults. Three elements fit here; in `[1,
    // 2, 3, 4]` the JSON error points at column 11, where the 4 stands. Integers are range
    // checked, not wrapped: 4294967296 is one more than a u32 can hold. A float is refused for an
    // integer field even when it is whole, as `2.0` shows.
    const ReadCase<RetryConfig> retry[] = {
        {"[v]\n", "{}", RetryConfig{}},
        {"v = [5]", "[5]", make<RetryConfig>([](auto& c) { c.max_retries = 5; })},
        {"v = [1, 2, 3, 4]", "[1, 2, 3, 4]", {}, "invalid length 4, expected fewer elements in array",
         "trailing characters at line 1 column 11"},
        {"v = [1, 2, 3,]", "[1, 2, 3,]", {}, {}, "trailing comma at line 1 column 10"},
        {"[v]\nmax_retries = 4294967296", R"({"max_retries": 4294967296})", {},
         "invalid value: integer `4294967296`, expected u32\nin `max_retries`",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
        {"[v]\nbase_backoff_ms = 1.5", R"({"base_backoff_ms": 1.5})", {},
         "invalid type: floating point `1.5`, expected u64\nin `base_backoff_ms`",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 23"},
        {"[v]\nbase_backoff_ms = 2.0", R"({"base_backoff_ms": 2.0})", {},
         "invalid type: floating point `2.0`, expected u64\nin `base_backoff_ms`",
         "invalid type: floating point `2.0`, expected u64 at line 1 column 23"},
        {"[v]\nbase_backoff_ms = true", R"({"base_backoff_ms": true})", {},
         "invalid type: boolean `true`, expected u64\nin `base_backoff_ms`",
         "invalid type: boolean `true`, expected u64 at line 1 column 24"},
    };
    run_cases(retry);
    // The bare `5` shows that a scalar is not taken as a one-element array. Zero is a legal value
    // to the reader and must not be mistaken for an absent key, which would bring back the
    // default.
    const ReadCase<CooldownConfig> cooldown[] = {
        {"v = 5", "5", {}, "invalid type: integer `5`, expected struct CooldownConfig",
         "invalid type: integer `5`, expected struct CooldownConfig at line 1 column 1"},
        {"[v]\nbase_secs = 0", R"({"base_secs": 0})", make<CooldownConfig>([](auto& c) { c.base_secs = 0; })},
    };
    run_cases(cooldown);
    // Unknown keys are skipped along with whatever they contain. `extra` nests an array, an object
    // and a null, so the reader has to step over a complete value to find the end of the record.
    const ReadCase<TimeoutConfig> timeouts[] = {
        {"", R"({"connect_secs": 3, "extra": [1, {"a": null}]})",
         make<TimeoutConfig>([](auto& c) { c.connect_secs = 3; })},
    };
    run_cases(timeouts);
    // A repeated key is an error in JSON, not a case of the last one winning. Column 27 is the
    // closing quote of the second `enabled`, so the key is refused before its value is looked at.
    const ReadCase<BreakerConfig> breaker[] = {
        {"[v]\nenabled = true\nfailure_threshold = 0", R"({"enabled": true, "failure_threshold": 0})",
         make<BreakerConfig>([](auto& c) {
             c.enabled = true;
             c.failure_threshold = 0;
         })},
        {"", R"({"enabled": true, "enabled": false})", {}, {}, "duplicate field `enabled` at line 1 column 27"},
        {"[v]\nopen_secs = -1", "", {}, "invalid value: integer `-1`, expected u64\nin `open_secs`"},
    };
    run_cases(breaker);
}

TEST(OperationalRecords, QueueRead) {
    // The backpressure enum can be written as a plain string or as a container with one entry
    // whose key is the variant. That entry must carry no data: TOML takes an empty table or empty
    // array, JSON takes null. Variant names are case sensitive, so `Block` fails where `block`
    // works. An empty container and one with two variants are both refused, since neither picks a
    // single variant.
    const ReadCase<QueueConfig> queue[] = {
        {"[v]\n", "{}", QueueConfig{}},
        {"v = [false, 10]", "[false, 10]", make<QueueConfig>([](auto& c) {
             c.enabled = false;
             c.capacity = 10;
         })},
        {"[v]\nbackpressure = \"block\"", R"({"backpressure": "block"})",
         make<QueueConfig>([](auto& c) { c.backpressure = QueueBackpressure::Block; })},
        {"[v]\nbackpressure = { drop = {} }", R"({"backpressure": {"drop": null}})",
         make<QueueConfig>([](auto& c) { c.backpressure = QueueBackpressure::Drop; })},
        {"[v]\nbackpressure = { drop = [] }", "",
         make<QueueConfig>([](auto& c) { c.backpressure = QueueBackpressure::Drop; })},
        {"[v]\nbackpressure = \"Block\"",
         R"({"backpressure": "Block"})",
         {},
         "unknown variant `Block`, expected one of `drop`, `block`, `error`\nin `backpressure`",
         "unknown variant `Block`, expected one of `drop`, `block`, `error` at line 1 column 24"},
        {"[v]\nbackpressure = 1",
         R"({"backpressure": 1})",
         {},
         "invalid type: unit variant, expected string only\nin `backpressure`",
         "expected value at line 1 column 18"},
        {"[v]\nbackpressure = { drop = 1 }",
         R"({"backpressure": {"drop": 1}})",
         {},
         "expected table, found integer\nin `backpressure`",
         "invalid type: integer `1`, expected unit at line 1 column 27"},
        {"[v]\nbackpressure = { drop = {}, block = {} }",
         R"({"backpressure": {"drop": null, "block": null}})",
         {},
         "wanted exactly 1 element, more than 1 element\nin `backpressure`",
         "expected value at line 1 column 39"},
        {"[v]\nbackpressure = { drop = { a = 1 } }", "", {}, "expected empty table\nin `backpressure`"},
        {"[v]\nbackpressure = {}", "", {}, "wanted exactly 1 element, found 0 elements\nin `backpressure`"},
        {"[v]\ncapacity = -1",
         R"({"capacity": -1})",
         {},
         "invalid value: integer `-1`, expected usize\nin `capacity`",
         "invalid value: integer `-1`, expected usize at line 1 column 15"},
        {"", R"({"size": 3, "workers": 2})", make<QueueConfig>([](auto& c) { c.workers = 2; })},
        {"", R"({"capacity": 1, "capacity": 2})", {}, {}, "duplicate field `capacity` at line 1 column 26"},
        {"v = [true, 1, 2, \"drop\", 5, 6]",
         R"([true, 1, 2, "drop", 5, 6])",
         {},
         "invalid length 6, expected fewer elements in array",
         "trailing characters at line 1 column 25"},
    };
    run_cases(queue);

    // Checks.
    QueueConfig q;
    // `enabled` is left at its default here, and the two messages show that this default is true.
    // Both problems come back from one call, capacity first, so the check gathers its findings
    // instead of stopping at the first.
    q.capacity = 0;
    q.workers = 0;
    EXPECT_EQ(check_queue_config(q), (std::vector<std::string>{
                                         "queue.capacity must be greater than zero when queueing is enabled",
                                         "queue.workers must be greater than zero when queueing is enabled"}));
    // Capacity and workers are still zero from above, yet their messages disappear once queueing
    // is off. The block timeout is judged by the backpressure mode alone, so its message appears
    // even with `enabled` false.
    q.enabled = false;
    q.backpressure = QueueBackpressure::Block;
    q.block_timeout_ms = 0;
    EXPECT_EQ(check_queue_config(q),
              std::vector<std::string>{"queue.block_timeout_ms must be greater than zero when backpressure is block"});
}

TEST(OperationalRecords, CacheRead) {
    // An empty namespace and a zero size are kept as given and do not fall back to defaults. The
    // key is `namespace`, while the member needs the trailing underscore because the bare word is
    // reserved in C++.
    const ReadCase<CacheConfig> cache[] = {
        {"[v]\n", "{}", CacheConfig{}},
        {"[v]\nnamespace = \"\"\nmax_entry_bytes = 0", R"({"namespace": "", "max_entry_bytes": 0})",
         make<CacheConfig>([](auto& c) {
             c.namespace_ = "";
             c.max_entry_bytes = 0;
         })},
        {"", "null", {}, {}, "invalid type: null, expected struct CacheConfig at line 1 column 4"},
    };
    run_cases(cache);

    // The last two values equal the defaults for `threshold` and `max_candidates`. The row that
    // gives just a provider and a model relies on this, so a change to either default must be made
    // here too.
    const SemanticCacheConfig sem{"emb", "m", 0.92f, 256};
    // Within `semantic`, `provider` and `model` are required while the other two fields have
    // defaults. A missing field is noticed when the object closes: for `{"semantic": {"provider":
    // "emb"}}` column 32 is the inner closing brace. The array form is stricter here than for
    // records with defaults throughout, as one element gives a length error. A threshold may be
    // written as the integer 1, but a quoted number is refused. JSON null leaves the optional
    // fields unset.
    const ReadCase<RouteCache> route[] = {
        {"[v]\n", "{}", RouteCache{}},
        {"v = [true, 600]", "[true, 600]", make<RouteCache>([](auto& c) { c.ttl_secs = 600; })},
        {"[v]\nenabled = false", R"({"enabled": false, "ttl_secs": null, "semantic": null})",
         make<RouteCache>([](auto& c) { c.enabled = false; })},
        {"[v.semantic]\nprovider = \"emb\"\nmodel = \"m\"", R"({"semantic": {"provider": "emb", "model": "m"}})",
         make<RouteCache>([&](auto& c) { c.semantic = sem; })},
        {"[v.semantic]\nprovider = \"emb\"\nmodel = \"m\"\nthreshold = 1", R"({"semantic": ["emb", "m", 1]})",
         make<RouteCache>([&](auto& c) { c.semantic = SemanticCacheConfig{"emb", "m", 1.0f, 256}; })},
        {"[v.semantic]\nprovider = \"emb\"", R"({"semantic": {"provider": "emb"}})", {},
         "missing field `model`\nin `semantic`", "missing field `model` at line 1 column 32"},
        {"[v.semantic]\n", R"({"semantic": {}})", {}, "missing field `provider`\nin `semantic`",
         "missing field `provider` at line 1 column 15"},
        {"[v]\nsemantic = [\"emb\"]", R"({"semantic": ["emb"]})", {},
         "invalid length 1, expected struct SemanticCacheConfig with 4 elements\nin `semantic`",
         "invalid length 1, expected struct SemanticCacheConfig with 4 elements at line 1 column 20"},
        {"[v.semantic]\nprovider = \"emb\"\nmodel = \"m\"\nthreshold = \"0.5\"",
         R"({"semantic": {"provider": "emb", "model": "m", "threshold": "0.5"}})", {},
         "invalid type: string \"0.5\", expected f32\nin `semantic.threshold`",
         "invalid type: string \"0.5\", expected f32 at line 1 column 65"},
    };
    run_cases(route);

    // A route without a table: none in the snapshot reader and null in both writers.
    json::PullReader p("null");
    // There are two layers to look through: the outer result says whether reading worked, the
    // inner optional whether a cache was present. The assertion on the outer one must come first,
    // because the next line dereferences it.
    auto none = read_json<std::optional<RouteCache>>(p);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    json::Value obj = json::Value::object();
    testing::member_to_value<std::optional<RouteCache>>("cache", std::nullopt, obj);
    EXPECT_EQ(json::to_text(obj), R"({"cache":null})");
    // Writing the same member into the same object replaces the earlier null, so `obj` can be
    // reused for the steps below without leaving two entries.
    testing::member_to_value<std::optional<RouteCache>>("cache", RouteCache{}, obj);
    EXPECT_EQ(json::to_text(obj), R"({"cache":{"enabled":true,"per_key":false,"semantic":null,"ttl_secs":null}})");
    RouteCache with_sem;
    with_sem.semantic = sem;
    testing::member_to_value<std::optional<RouteCache>>("cache", with_sem, obj);
    // The tree form lists keys alphabetically and widens the float to a double, which is why 0.92f
    // shows up as 0.9200000166893005. The text writer below keeps a fixed field order of its own
    // and prints the short form 0.92. The two outputs therefore differ as strings for the same
    // config, and each needs its own expected text.
    EXPECT_EQ(
        json::to_text(obj),
        R"({"cache":{"enabled":true,"per_key":false,"semantic":{"max_candidates":256,"model":"m","provider":"emb","threshold":0.9200000166893005},"ttl_secs":null}})");
    json::TextWriter w;
    w.begin_object();
    testing::write_member_json<std::optional<RouteCache>>("cache", w, with_sem);
    w.end_object();
    EXPECT_EQ(
        w.text(),
        R"({"cache":{"enabled":true,"ttl_secs":null,"per_key":false,"semantic":{"provider":"emb","model":"m","threshold":0.92,"max_candidates":256}}})");

    // A non-finite threshold is written as null, which the snapshot reader refuses.
    RouteCache nan_cache;
    nan_cache.semantic = SemanticCacheConfig{"emb", "m", NAN, 256};
    json::Value nan_obj = json::Value::object();
    testing::member_to_value<std::optional<RouteCache>>("cache", nan_cache, nan_obj);
    // Just the inner value is taken, since the reader expects the record itself and not an object
    // wrapped around it. The column in the expected error depends on the alphabetical key order:
    // in that text the null after `threshold` ends at character 110.
    const std::string nan_text = json::to_text(nan_obj["cache"]);
    RouteCache back;
    EXPECT_EQ(testing::read_json_text(nan_text, back),
              "invalid type: null, expected f32 at line 1 column 110");

    // Checks.
    const std::vector<std::string> providers{"emb"};
    EXPECT_TRUE(check_route_cache("r", with_sem, providers).empty());
    RouteCache bad;
    // One bad value per field: an unlisted provider, a model of blanks that counts as empty, a
    // threshold above the upper bound and a zero limit. The findings are compared in order, so
    // reordering the checks would break this.
    bad.semantic = SemanticCacheConfig{"nope", "   ", 1.5f, 0};
    EXPECT_EQ(check_route_cache("r", bad, providers),
              (std::vector<std::string>{"route 'r' semantic cache uses unknown embeddings provider 'nope'",
                                        "route 'r' semantic cache has an empty embeddings model",
                                        "route 'r' semantic cache threshold must be in (0, 1]",
                                        "route 'r' semantic cache max_candidates must be greater than zero"}));
    // Comparisons with NaN are false, so a test written as `t <= 0 || t > 1` would let it through.
    // The single finding shows that NaN is caught.
    bad.semantic = SemanticCacheConfig{"emb", "m", NAN, 1};
    EXPECT_EQ(check_route_cache("r", bad, providers).size(), 1u);
    // Zero lies outside the range because the lower bound is open, unlike the logging sample rate,
    // where both ends belong to the range.
    bad.semantic = SemanticCacheConfig{"emb", "m", 0.0f, 1};
    EXPECT_EQ(check_route_cache("r", bad, providers).size(), 1u);
}

TEST(OperationalRecords, HealthMetricsLoggingRead) {
    // Eight positional elements fit, the fourth being a string. The ninth is refused, and column
    // 31 is where that 7 stands. Strings are not converted to numbers, so `"4"` fails for a usize.
    const ReadCase<HealthConfig> health[] = {
        {"[v]\n", "{}", HealthConfig{}},
        {"v = [true, 30]", "[true, 30]", make<HealthConfig>([](auto& c) {
             c.enabled = true;
             c.interval_secs = 30;
         })},
        {"v = [true, 1, 2, \"/\", 3, 4, 5, 6, 7]", "[true, 1, 2, \"/\", 3, 4, 5, 6, 7]", {},
         "invalid length 9, expected fewer elements in array", "trailing characters at line 1 column 31"},
        {"[v]\nprobe_concurrency = \"4\"", R"({"probe_concurrency": "4"})", {},
         "invalid type: string \"4\", expected usize\nin `probe_concurrency`",
         "invalid type: string \"4\", expected usize at line 1 column 25"},
        {"v = \"on\"", R"("on")", {}, "invalid type: string \"on\", expected struct HealthConfig",
         "invalid type: string \"on\", expected struct HealthConfig at line 1 column 4"},
    };
    run_cases(health);
    // An empty array is as good as an empty object when the fields have defaults. Null is refused
    // for `path` because it is a plain string, not an optional one.
    const ReadCase<MetricsScrapeConfig> scrape[] = {
        {"[v]\n", "[]", MetricsScrapeConfig{}},
        {"", R"({"path": null})", {}, {}, "invalid type: null, expected a string at line 1 column 13"},
    };
    run_cases(scrape);

    // Errors in a nested table carry the full dotted key, such as `payload_capture.max_bytes`. An
    // explicit empty `redact_fields` leaves the list empty, whatever the default holds. The float
    // field `sample_rate` accepts the integer 1, which is also its default, but the integer field
    // `flush_ms` does not accept `1000.0`. For a bad array element, as in `[500]`, the TOML
    // message has no key line.
    const ReadCase<LoggingConfig> logging[] = {
        {"[v]\n", "{}", LoggingConfig{}},
        {"[v]\nclickhouse_url = \"http://ch:8123\"", R"({"clickhouse_url": "http://ch:8123"})",
         make<LoggingConfig>([](auto& c) { c.clickhouse_url = "http://ch:8123"; })},
        {"[v.payload_capture]\nenabled = true", R"({"payload_capture": {"enabled": true}})",
         make<LoggingConfig>([](auto& c) { c.payload_capture.enabled = true; })},
        {"[v.payload_capture]\nredact_fields = []", R"({"payload_capture": {"redact_fields": []}})",
         make<LoggingConfig>([](auto& c) { c.payload_capture.redact_fields.clear(); })},
        {"[v.payload_capture]\nredact_fields = \"token\"", "", {},
         "invalid type: string \"token\", expected a sequence\nin `payload_capture.redact_fields`"},
        {"[v.payload_capture]\nmax_bytes = -5", R"({"payload_capture": {"max_bytes": -5}})", {},
         "invalid value: integer `-5`, expected usize\nin `payload_capture.max_bytes`",
         "invalid value: integer `-5`, expected usize at line 1 column 36"},
        {"[v]\nsample_rate = 1", R"({"sample_rate": 1})", LoggingConfig{}},
        {"[v]\nsample_rate = \"0.5\"", R"({"sample_rate": "0.5"})", {},
         "invalid type: string \"0.5\", expected f64\nin `sample_rate`",
         "invalid type: string \"0.5\", expected f64 at line 1 column 21"},
        {"[v]\nflush_ms = 1000.0", "", {}, "invalid type: floating point `1000.0`, expected u64\nin `flush_ms`"},
        {"v = [500]", "", {}, "invalid type: integer `500`, expected a string"},
    };
    run_cases(logging);
    const ReadCase<UsageRecordingConfig> usage[] = {
        {"v = [500]", "[500]", make<UsageRecordingConfig>([](auto& c) { c.queue_capacity = 500; })},
        {"", R"({"workers": 1, "workers": 1})", {}, {}, "duplicate field `workers` at line 1 column 24"},
    };
    run_cases(usage);

    // Logging checks and the redacted URL.
    LoggingConfig l;
    EXPECT_TRUE(check_logging_config(l).empty());
    // NaN and infinity are tried beside the ordinary out-of-range values, since both are valid
    // doubles that a careless bounds test could miss.
    for (double bad : {1.5, -0.1, double(NAN), double(INFINITY)}) {
        l.sample_rate = bad;
        EXPECT_EQ(check_logging_config(l), std::vector<std::string>{"logging.sample_rate must be in [0, 1]"});
    }
    l.sample_rate = 0.25;
    // The two JSON outputs treat the password differently. The text writer replaces it with
    // `[REDACTED]` and keeps the user name, host and query, while the value tree keeps the URL
    // unchanged. Code that prints or stores the tree therefore handles the real password.
    l.clickhouse_url = "http://user:secret@ch:8123/?db=x";
    json::TextWriter w;
    w.begin_object();
    testing::write_member_json<LoggingConfig>("logging", w, l);
    w.end_object();
    EXPECT_NE(w.text().find(R"("clickhouse_url":"http://user:[REDACTED]@ch:8123/?db=x")"), std::string::npos)
        << w.text();
    json::Value root = json::Value::object();
    testing::member_to_value<LoggingConfig>("logging", l, root);
    EXPECT_EQ(root["logging"]["clickhouse_url"], "http://user:secret@ch:8123/?db=x");
}

TEST(OperationalRecords, EgressResponsesRealtimeFlagsRead) {
    const ReadCase<EgressPolicy> egress[] = {
        {"[v]\n", "{}", EgressPolicy{}},
        {"", R"({"block_private": true})", make<EgressPolicy>([](auto& c) { c.block_private = true; })},
        {"[v]\nallow_hosts = \"h\"", R"({"allow_hosts": "h"})", {},
         "invalid type: string \"h\", expected a sequence\nin `allow_hosts`",
         "invalid type: string \"h\", expected a sequence at line 1 column 19"},
    };
    run_cases(egress);
    const ReadCase<ResponsesConfig> responses[] = {
        {"[v]\nregistry_max_entries = -1",
         "",
         {},
         "invalid value: integer `-1`, expected usize\nin `registry_max_entries`"},
        {"[v]\nregistry_ttl_secs = 1.5",
         "",
         {},
         "invalid type: floating point `1.5`, expected u64\nin `registry_ttl_secs`"},
    };
    run_cases(responses);
    const ReadCase<RealtimeConfig> realtime[] = {
        {"v = [10, 60]", "[10, 60]", make<RealtimeConfig>([](auto& c) {
             c.max_connections = 10;
             c.max_session_secs = 60;
         })},
        {"[v]\nmax_connections = 0", "", make<RealtimeConfig>([](auto& c) { c.max_connections = 0; })},
    };
    run_cases(realtime);
    // Flags must be real booleans: neither the number 1 nor the string `"true"` is converted.
    const ReadCase<FeatureFlagsConfig> flags[] = {
        {"[v]\n", "[]", FeatureFlagsConfig{}},
        {"[v]\nguardrails = false", R"({"guardrails": false})",
         make<FeatureFlagsConfig>([](auto& c) { c.guardrails = false; })},
        {"[v]\nresponse_cache = 1",
         R"({"response_cache": 1})",
         {},
         "invalid type: integer `1`, expected a boolean\nin `response_cache`",
         "invalid type: integer `1`, expected a boolean at line 1 column 20"},
        {"[v]\nresponse_cache = \"true\"",
         "",
         {},
         "invalid type: string \"true\", expected a boolean\nin `response_cache`"},
    };
    run_cases(flags);

    // Egress address check.
    EgressPolicy p;
    const auto lbl = "provider 'p' api_base";
    // The result is an optional message, where no value means the address is allowed. Link-local
    // addresses are denied by the default policy, whereas the loopback address just below passes
    // until `block_loopback` is set.
    EXPECT_EQ(
        check_egress_address(p, "http://169.254.169.254/latest", lbl).value_or(""),
        "provider 'p' api_base 'http://169.254.169.254/latest' resolves to a link-local (cloud instance metadata lives "
        "here) address, which the egress policy denies (allow it explicitly via egress.allow_hosts if this is "
        "intentional)");
    EXPECT_FALSE(check_egress_address(p, "http://127.0.0.1:8000", lbl));
    EXPECT_FALSE(check_egress_address(p, "http://metadata.internal", lbl));
    p.block_loopback = true;
    p.block_private = true;
    // User info, brackets and port have to be stripped before the host can be classified.
    // `value_or("")` turns an unexpected pass into an ordinary test failure, because an empty
    // string cannot contain the phrase.
    EXPECT_NE(check_egress_address(p, "http://u:p@[::1]:80/x", lbl).value_or("").find("a loopback address"),
              std::string::npos);
    EXPECT_NE(check_egress_address(p, "https://172.20.0.1", lbl).value_or("").find("a private address"),
              std::string::npos);
    EXPECT_NE(check_egress_address(p, "https://[fd00::1]", lbl).value_or("").find("a private address"),
              std::string::npos);
    EXPECT_FALSE(check_egress_address(p, "https://172.32.0.1", lbl));
    // Entries are written without the brackets that IPv6 needs in a URL, and a match overrides the
    // block flags, which are still set.
    p.allow_hosts = {"::1"};
    EXPECT_FALSE(check_egress_address(p, "http://[::1]:80", lbl));
    p.allow_hosts = {"169.254.169.254"};
    EXPECT_FALSE(check_egress_address(p, "http://169.254.169.254", lbl));
}

// The inputs hold values that a lossy write would change. 4294967295 is the largest u32, 0.05 and
// 0.1 have no exact binary form, zeros could be confused with unset fields, and the repeated `a`
// in `allow_hosts` would vanish if the list were treated as a set.
TEST(OperationalRecords, RoundTrips) {
    testing::expect_round_trip<RetryConfig>("[v]\nmax_retries = 0\nbase_backoff_ms = 5");
    testing::expect_round_trip<BreakerConfig>("v = [true, 0, 1]");
    testing::expect_round_trip<QueueConfig>("[v]\nbackpressure = { block = [] }\nworkers = 0");
    testing::expect_round_trip<RouteCache>(
        "[v]\nttl_secs = 5\nsemantic = { provider = \"a\", model = \"b\", threshold = 0.05 }");
    testing::expect_round_trip<HealthConfig>("[v]\npath = \"/h\"\nconsecutive_failure_threshold = 4294967295");
    testing::expect_round_trip<LoggingConfig>(
        "[v]\nclickhouse_url = \"http://ch\"\nsample_rate = 0.1\n[v.payload_capture]\nmodels = [\"m\"]");
    testing::expect_round_trip<EgressPolicy>("[v]\nallow_hosts = [\"a\", \"a\"]\nblock_link_local = false");
    testing::expect_round_trip<RealtimeConfig>("v = [1, 2, 3]");
    testing::expect_round_trip<FeatureFlagsConfig>("v = [false, true, false]");
}

}  // namespace
}  // namespace zarvex::core::config
