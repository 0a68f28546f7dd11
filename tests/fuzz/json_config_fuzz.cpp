// The configuration read from JSON (the snapshot form) on arbitrary bytes, then validation.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/pull_reader.hpp"
#include "fuzz/config_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    zarvex::core::json::PullReader reader(text);
    auto config = zarvex::core::config::gateway_config_from_json(reader);
    if (config.ok() && reader.finish().ok()) zarvex::fuzz::validate_without_files(std::move(*config));
    return 0;
}
