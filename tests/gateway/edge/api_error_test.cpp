// The error body: its members in order and its type from the status.

#include <gtest/gtest.h>

#include "gateway/edge/api_error.hpp"
#include "gateway/edge/optional_text.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::edge;
namespace http = zarvex::net::http;

using zarvex::test::opt;

// Bodies are compared as text, so the order code, message, param, type is part of what is checked.
// An absent code or param must appear as null and not be left out. The message holds quotes in
// each case to exercise escaping.
TEST(ApiError, BodyMembersInOrderAndTypeFromStatus) {
    struct Case {
        std::uint16_t status;
        const char* code;
        const char* param;
        std::string body;
    };
    // Several statuses share a type: 400 and 413 are invalid requests, 502 and 504 are overload,
    // while 500, 501 and 505 give the general api_error. A change to the mapping needs its row
    // changed here.
    const Case cases[] = {
        {404, "model_not_found", "model",
         R"({"error":{"code":"model_not_found","message":"m \"q\"","param":"model","type":"not_found_error"}})"},
        {400, nullptr, nullptr, R"({"error":{"code":null,"message":"m \"q\"","param":null,"type":"invalid_request_error"}})"},
        {401, nullptr, nullptr, R"({"error":{"code":null,"message":"m \"q\"","param":null,"type":"authentication_error"}})"},
        {402, nullptr, nullptr, R"({"error":{"code":null,"message":"m \"q\"","param":null,"type":"insufficient_quota"}})"},
        {403, nullptr, nullptr, R"({"error":{"code":null,"message":"m \"q\"","param":null,"type":"permission_error"}})"},
        {413, nullptr, nullptr, R"({"error":{"code":null,"message":"m \"q\"","param":null,"type":"invalid_request_error"}})"},
        {429, nullptr, nullptr, R"({"error":{"code":null,"message":"m \"q\"","param":null,"type":"rate_limit_error"}})"},
        {500, nullptr, nullptr, R"({"error":{"code":null,"message":"m \"q\"","param":null,"type":"api_error"}})"},
        {501, nullptr, nullptr, R"({"error":{"code":null,"message":"m \"q\"","param":null,"type":"api_error"}})"},
        {502, nullptr, nullptr, R"({"error":{"code":null,"message":"m \"q\"","param":null,"type":"overloaded_error"}})"},
        {504, nullptr, nullptr, R"({"error":{"code":null,"message":"m \"q\"","param":null,"type":"overloaded_error"}})"},
        {505, nullptr, nullptr, R"({"error":{"code":null,"message":"m \"q\"","param":null,"type":"api_error"}})"},
    };
    for (const auto& c : cases) {
        edge::ApiError e = edge::new_api_error(c.status, "m \"q\"");
        // The constructor function takes status and message only; code and param are filled in
        // afterwards. opt maps a null cell to an empty optional, since a std::string must not be
        // built from a null pointer.
        e.code = opt(c.code);
        e.param = opt(c.param);
        const http::Response r = edge::render_api_error(e);
        EXPECT_EQ(r.status_code(), c.status);
        EXPECT_EQ(r.body(), c.body) << c.status;
        EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    }
}
