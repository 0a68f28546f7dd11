#pragma once
// Golden tables for request converters: a client body in, the exact compact body or the
// exact refusal out.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "proxy/translation/request.hpp"

namespace zarvex::proxy::translation::testing {

struct Golden {
    const char* name;
    const char* in;
    // The converted body as compact JSON, or the refusal's message when `refused`.
    const char* out;
    bool refused = false;
};

inline Value json(const char* text) {
    auto v = parse_json(text);
    EXPECT_TRUE(v.has_value()) << "test input is not JSON: " << text;
    return v.value_or(Value());
}

using Converter = std::function<Result<Value>(Value)>;

inline void run_golden(const Converter& convert, std::initializer_list<Golden> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = convert(json(c.in));
        if (c.refused) {
            ASSERT_FALSE(r.ok()) << core::json::to_text(r.value());
            EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
            EXPECT_EQ(r.error().message(), c.out);
        } else {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(core::json::to_text(r.value()), c.out);
        }
    }
}

template <class F>
Converter infallible(F f) {
    return [f](Value v) -> Result<Value> { return f(std::move(v)); };
}

}  // namespace zarvex::proxy::translation::testing
