// The mapping of failed upstream sends and queue refusals to refusal bodies, and the reading
// of an upstream "retry-after".

#include <gtest/gtest.h>

#include "gateway/edge/api_error.hpp"
#include "gateway/edge/optional_text.hpp"
#include "gateway/edge/send_errors.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::edge;
namespace http = zarvex::net::http;

using zarvex::test::opt;

// Feeds error texts and header values through tables and compares the refusal or number that comes
// back. send_error_to_api_error turns a text into status, code, message and param, and
// classify_send_error renders the same mapping as an HTTP response. classify_queue_refusal knows
// just the queue texts and returns an empty optional for others, where the first mapping falls
// back to 502 with the text unchanged. parse_retry_after_secs stands apart and reads a header set.
TEST(ClassifySendError, TextToRefusal) {
    struct Case {
        std::string text;
        std::uint16_t status;
        // code and param may be null in the table, so they are plain pointers: building a
        // std::string from a null pointer is undefined. text and message are set in each row.
        const char* code;
        std::string message;
        const char* param;
    };
    // A known tag after "config error: " gives 400, and both are cut from the message, so "config
    // error: role_capability: " leaves an empty one. The space after the colon counts: "config
    // error:role_capability: x" ends as 502 with its full text. Queue texts match with or without
    // "upstream error: ", but case matters and "provider queu" is too short. The stopped worker
    // shares queue_full with the full queue.
    const Case cases[] = {
        {"config error: role_capability: model takes no system role", 400, "role_capability_unsupported",
         "model takes no system role", "messages"},
        {"config error: unsupported_content_part: audio input", 400, "unsupported_content_part", "audio input",
         "messages"},
        {"config error: gemini_interactions_unsupported: tools", 400, "gemini_interactions_unsupported", "tools",
         "messages"},
        {"config error: role_capability: ", 400, "role_capability_unsupported", "", "messages"},
        {"config error: prompt_cache_unsupported: provider kind 'OpenAI' does not use the Anthropic Messages protocol",
         400, "prompt_cache_unsupported", "provider kind 'OpenAI' does not use the Anthropic Messages protocol",
         "cache_control"},
        {"config error: prompt_cache: ttl must be '5m' or '1h'", 400, "invalid_prompt_cache",
         "ttl must be '5m' or '1h'", "cache_control"},
        // Another configuration error is not the client's to fix.
        {"config error: missing api_base", 502, nullptr, "config error: missing api_base", nullptr},
        {"config error:role_capability: x", 502, nullptr, "config error:role_capability: x", nullptr},
        {"upstream error: provider queue full", 429, "queue_full", "provider queue full", nullptr},
        {"upstream error: provider queue wait timed out", 429, "queue_timeout", "provider queue wait timed out",
         nullptr},
        {"upstream error: provider queue request dropped", 503, "queue_dropped", "provider queue request dropped",
         nullptr},
        {"upstream error: provider queue worker stopped", 429, "queue_full", "provider queue worker stopped", nullptr},
        {"provider queue full", 429, "queue_full", "provider queue full", nullptr},
        {"upstream error: provider queu", 502, nullptr, "upstream error: provider queu", nullptr},
        {"Provider queue full", 502, nullptr, "Provider queue full", nullptr},
        {"upstream error: connection refused", 502, nullptr, "upstream error: connection refused", nullptr},
        {"upstream request timed out after 30s", 502, nullptr, "upstream request timed out after 30s", nullptr},
        {"", 502, nullptr, "", nullptr},
    };
    for (const auto& c : cases) {
        const edge::ApiError e = edge::send_error_to_api_error(c.text);
        EXPECT_EQ(e.status, c.status) << c.text;
        EXPECT_EQ(e.code, opt(c.code)) << c.text;
        EXPECT_EQ(e.message, c.message) << c.text;
        EXPECT_EQ(e.param, opt(c.param)) << c.text;
    }
    // The rendered answer adds what ApiError alone does not show: the type rate_limit_error for
    // this 429, and param written as null instead of being left out.
    const http::Response r = edge::classify_send_error("upstream error: provider queue wait timed out");
    EXPECT_EQ(r.status_code(), 429u);
    EXPECT_EQ(r.body(),
              R"({"error":{"code":"queue_timeout","message":"provider queue wait timed out","param":null,"type":"rate_limit_error"}})");
}

TEST(QueueRefusal, ClassifiesOnlyQueueTexts) {
    struct Case {
        const char* text;
        unsigned status;  // 0: not a queue refusal
        const char* code;
    };
    for (auto c : {Case{"provider queue full", 429, "queue_full"},
                   Case{"upstream error: provider queue wait timed out", 429, "queue_timeout"},
                   Case{"provider queue request dropped", 503, "queue_dropped"},
                   Case{"upstream error: provider queue worker stopped", 429, "queue_full"},
                   Case{"upstream error: connection refused", 0, ""}, Case{"timed out", 0, ""}}) {
        auto r = edge::classify_queue_refusal(std::string_view(c.text));
        if (c.status == 0) {
            EXPECT_FALSE(r) << c.text;
            // Leaves the row here because r is empty and the checks below dereference it.
            continue;
        }
        // ASSERT, not EXPECT: an unexpected empty result must end the test before r is
        // dereferenced.
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->status, c.status) << c.text;
        EXPECT_EQ(r->code, c.code) << c.text;
        // rfind with position 0 can match at the very start only, so this is a prefix test. It
        // shows that "upstream error: " has been cut from the message.
        EXPECT_EQ(r->message.rfind("provider queue", 0), 0u) << c.text;
    }
}

TEST(RetryAfter, WholeSecondsOnly) {
    struct Case {
        // No value means the header is absent, which is a separate case from a header with empty
        // text.
        std::optional<std::string> value;
        std::optional<std::uint64_t> secs;
    };
    // Spaces and tabs around the digits and one leading plus are accepted. 18446744073709551615 is
    // the largest 64-bit value; one more yields no value instead of wrapping to 0. Dates, signs
    // without digits, fractions and inner spaces yield none either, and neither the 0x7F byte nor
    // the UTF-8 no-break space is trimmed. That literal is split before "12" because a hex escape
    // would otherwise take in the digits.
    const Case cases[] = {
        {"120", 120},
        {" 7\t", 7},
        {"+5", 5},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"1 2", std::nullopt},
        {"12\x7f", std::nullopt},
        {"\xc2\xa0" "12", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        http::Fields headers;
        if (c.value) headers.set("retry-after", *c.value);
        EXPECT_EQ(edge::parse_retry_after_secs(headers), c.secs) << c.value.value_or("<absent>");
    }
    // With the field given twice the first one counts: 3 and then 9 reads as 3.
    http::Fields twice;
    twice.insert("retry-after", "3");
    twice.insert("retry-after", "9");
    EXPECT_EQ(edge::parse_retry_after_secs(twice), 3u);
}
