// The JSON pull reader on arbitrary bytes: a whole value, then the end check.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/pull_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    zarvex::core::json::PullReader reader(text);
    if (auto v = reader.read_value(); v.ok()) (void)reader.finish();
    zarvex::core::json::PullReader skipper(text);
    (void)skipper.skip_value();
    return 0;
}
