// Payload capture of a request: which requests are captured, and what their row carries; the
// request's record as the pipeline makes it.

#include <gtest/gtest.h>

#include "gateway/pipeline/request_steps.hpp"

namespace zarvex::gateway {
using namespace zarvex::gateway::pipeline;
namespace {

// Starts from the row the request log makes and sets the two values that the capture lists are
// matched against. An empty key_id stands for an anonymous request.
request_log::RequestLogRow row_for(std::string model, std::string key_id) {
    request_log::RequestLogRow row = request_log::new_request_log_row();
    row.model = std::move(model);
    row.virtual_key_id = std::move(key_id);
    return row;
}

TEST(PayloadCapture, OnlyEnabledCaptureOfListedModelsAndKeysTakesTheBody) {
    struct Case {
        const char* label;
        bool enabled;
        std::vector<std::string> models;
        std::vector<std::string> keys;
        std::string model;
        std::string key_id;
        bool captured;
    };
    // An empty list does not restrict, while a list with entries must contain the row's value. An
    // anonymous request is therefore captured when no key list is set, but not against a list
    // holding "vk_1".
    const std::vector<Case> cases = {
        {"disabled", false, {}, {}, "whisper", "vk_1", false},
        {"enabled, no lists", true, {}, {}, "whisper", "vk_1", true},
        {"model listed", true, {"whisper"}, {}, "whisper", "", true},
        {"model not listed", true, {"other"}, {}, "whisper", "vk_1", false},
        {"key listed", true, {}, {"vk_1"}, "whisper", "vk_1", true},
        {"key not listed", true, {}, {"vk_2"}, "whisper", "vk_1", false},
        {"anonymous against a key list", true, {}, {"vk_1"}, "whisper", "", false},
        {"both listed", true, {"whisper"}, {"vk_1"}, "whisper", "vk_1", true},
    };
    for (const auto& c : cases) {
        core::config::PayloadCaptureConfig capture;
        capture.enabled = c.enabled;
        capture.models = c.models;
        capture.virtual_key_ids = c.keys;
        request_log::RequestLogRow row = row_for(c.model, c.key_id);
        pipeline::capture_request_payload(row, capture, "body");
        // The flag and the stored body have to agree: neither may be set when the request is not
        // captured.
        EXPECT_EQ(row.capture_payloads, c.captured) << c.label;
        EXPECT_EQ(row.request_payload.has_value(), c.captured) << c.label;
        // The payload is read only where one is expected, so the cases without capture do not
        // dereference an empty optional.
        if (c.captured) {
            EXPECT_EQ(*row.request_payload, "body") << c.label;
        }
    }
}

TEST(PayloadCapture, TheRowCarriesTheConfiguredLimitsAndABoundedTextOfTheBody) {
    core::config::PayloadCaptureConfig capture;
    capture.enabled = true;
    capture.max_bytes = 8;
    capture.redact_fields = {"secret"};
    request_log::RequestLogRow row = row_for("whisper", "");
    // An upload's bytes need not be text: what is kept is valid UTF-8, cut to the limit.
    pipeline::capture_request_payload(row, capture, std::string("ab\xff\xfe", 4) + "cdefghij");
    ASSERT_TRUE(row.request_payload);
    EXPECT_LE(row.request_payload->size(), 8u);
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test.
    EXPECT_EQ(row.request_payload->rfind("ab\xEF\xBF\xBD", 0), 0u) << *row.request_payload;
    EXPECT_EQ(row.capture_limits.max_bytes, 8u);
    EXPECT_EQ(*row.capture_limits.redact_fields, std::vector<std::string>{"secret"});

    request_log::RequestLogRow json_row = row_for("whisper", "");
    // The JSON body is 20 bytes, so a limit of 100 leaves it uncut. With the earlier limit of 8
    // the value could be missing through truncation and prove nothing about redaction.
    capture.max_bytes = 100;
    capture_request_payload(json_row, capture, R"({"secret":"s","x":1})");
    ASSERT_TRUE(json_row.request_payload);
    // The quotes are part of the search, so the key "secret", which also begins with an s, does
    // not count as a match.
    EXPECT_EQ(json_row.request_payload->find("\"s\""), std::string::npos) << *json_row.request_payload;
}

// Out of line, so that what they write and read is really in the record's memory.
[[gnu::noinline]] void use_every_member(ObservedRequest& r) {
    r.stream = true;
    r.hide_usage_chunk = true;
    request_log::RequestLogRow& row = r.row;
    row.status = 503;
    row.stream = row.cache_hit = row.unpriced = row.capture_payloads = true;
    row.cache_read_tokens = row.cache_write_tokens = row.prompt_tokens = row.completion_tokens = row.total_tokens = 7;
    row.cost_usd = 2.5;
    row.latency_ms = row.ttft_ms = 9;
    row.error_kind = request_log::RequestErrorKind::timeout;
    row.capture_limits.max_bytes = 3;
    row.sample_rate = 0.5;
}

[[gnu::noinline]] void expect_fresh(const ObservedRequest& r) {
    // The `{}` record supplies the expected defaults, so a changed default does not need a change
    // here. A member newly added to the record does need its own line below, and a write in
    // use_every_member if it is a plain value.
    const ObservedRequest fresh{};
    EXPECT_EQ(r.stream, fresh.stream);
    // Equal only if making a record does not read the clock: the start time is set later by
    // whoever uses it.
    EXPECT_EQ(r.started, fresh.started);
    EXPECT_EQ(r.outcome, nullptr);
    EXPECT_FALSE(r.price.has_value());
    EXPECT_EQ(r.spend, nullptr);
    EXPECT_EQ(r.tokens, nullptr);
    EXPECT_FALSE(r.inflight.holds_slot());
    EXPECT_EQ(r.inflight.in_flight_before(), fresh.inflight.in_flight_before());
    EXPECT_EQ(r.hide_usage_chunk, fresh.hide_usage_chunk);
    const request_log::RequestLogRow& row = r.row;
    const request_log::RequestLogRow& want = fresh.row;
    // Strings are checked for being empty directly, and by pointer, so one loop covers them
    // without copying.
    for (const std::string* text : {&row.request_id, &row.trace_id, &row.org_id, &row.team_id, &row.project_id,
                                    &row.virtual_key_id, &row.business_unit_id, &row.customer_id, &row.model,
                                    &row.provider, &row.target, &row.variant, &row.error})
        EXPECT_TRUE(text->empty());
    EXPECT_EQ(row.status, want.status);
    EXPECT_EQ(row.stream, want.stream);
    EXPECT_EQ(row.cache_hit, want.cache_hit);
    EXPECT_EQ(row.cache_read_tokens, want.cache_read_tokens);
    EXPECT_EQ(row.cache_write_tokens, want.cache_write_tokens);
    EXPECT_EQ(row.prompt_tokens, want.prompt_tokens);
    EXPECT_EQ(row.completion_tokens, want.completion_tokens);
    EXPECT_EQ(row.total_tokens, want.total_tokens);
    EXPECT_EQ(row.cost_usd, want.cost_usd);
    EXPECT_EQ(row.unpriced, want.unpriced);
    EXPECT_EQ(row.latency_ms, want.latency_ms);
    EXPECT_EQ(row.ttft_ms, want.ttft_ms);
    EXPECT_EQ(row.error_kind, want.error_kind);
    EXPECT_FALSE(row.request_payload.has_value());
    EXPECT_FALSE(row.response_payload.has_value());
    EXPECT_EQ(row.capture_payloads, want.capture_payloads);
    EXPECT_EQ(row.capture_limits.max_bytes, want.capture_limits.max_bytes);
    EXPECT_EQ(row.capture_limits.redact_fields, want.capture_limits.redact_fields);
    EXPECT_EQ(row.sample_rate, want.sample_rate);
}

// The pipeline makes each request's record default-initialized, not zeroed first, in the
// block the last one used: every member must start as in a record made from `{}`.
TEST(ObservedRecord, ARecordMadeWhereAnotherWasStartsFresh) {
    // Without parentheses or braces this is default-initialization. Writing `{}` could zero the
    // memory first and hide a member that has no initializer.
    auto* used = new ObservedRequest;
    use_every_member(*used);
    // The address is saved before the delete and is only compared afterwards, never read through.
    const void* const block = used;
    delete used;
    auto* made = new ObservedRequest;
    // Without the same block the freshness check would say little, since other memory might hold
    // zeros by chance.
    EXPECT_EQ(static_cast<const void*>(made), block) << "the worker keeps the freed block for the next record";
    expect_fresh(*made);
    delete made;
}

}  // namespace
}  // namespace zarvex::gateway
