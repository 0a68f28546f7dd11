#pragma once
// Included first in every test executable: an assertion that fails inside nlohmann::json
// (a const operator[] with a missing key, say) throws, so GoogleTest fails that one test
// instead of the whole test binary aborting. (Inside nlohmann's noexcept functions the
// throw still ends the process, as the assertion did.)

#include <stdexcept>
#include <string>

[[noreturn]] inline void zarvex_test_json_assert_failed(const char* what) {
    throw std::logic_error(std::string("json assertion failed: ") + what);
}

#define JSON_ASSERT(x) ((x) ? static_cast<void>(0) : zarvex_test_json_assert_failed(#x))
