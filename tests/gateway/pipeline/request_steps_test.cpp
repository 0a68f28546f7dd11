// Payload capture of a request: which requests are captured, and what their row carries.

#include <gtest/gtest.h>

#include "gateway/pipeline/request_steps.hpp"

namespace zarvex::gateway {
using namespace zarvex::gateway::pipeline;
namespace {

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
        EXPECT_EQ(row.capture_payloads, c.captured) << c.label;
        EXPECT_EQ(row.request_payload.has_value(), c.captured) << c.label;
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
    EXPECT_EQ(row.request_payload->rfind("ab\xEF\xBF\xBD", 0), 0u) << *row.request_payload;
    EXPECT_EQ(row.capture_limits.max_bytes, 8u);
    EXPECT_EQ(*row.capture_limits.redact_fields, std::vector<std::string>{"secret"});

    request_log::RequestLogRow json_row = row_for("whisper", "");
    capture.max_bytes = 100;
    capture_request_payload(json_row, capture, R"({"secret":"s","x":1})");
    ASSERT_TRUE(json_row.request_payload);
    EXPECT_EQ(json_row.request_payload->find("\"s\""), std::string::npos) << *json_row.request_payload;
}

}  // namespace
}  // namespace zarvex::gateway
