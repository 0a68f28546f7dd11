// The test executables turn a failed nlohmann::json assertion into an exception, so such a
// fault fails one test instead of aborting the binary (tests/support/json_assert.hpp).

#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

TEST(JsonAssert, AConstLookupOfAMissingKeyThrows) {
    const nlohmann::json v = nlohmann::json::object({{"present", 1}});
    EXPECT_EQ(v["present"], 1);
    EXPECT_THROW((void)v["missing"], std::logic_error);
}

}  // namespace
