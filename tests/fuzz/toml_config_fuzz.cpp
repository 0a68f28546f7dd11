// TOML loading on arbitrary bytes: the value tree, the configuration records read from it,
// then validation and the snapshot of what was read.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config/loading.hpp"
#include "core/config/toml_value.hpp"
#include "fuzz/config_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)zarvex::core::config::parse_toml(text);
    auto config = zarvex::core::config::parse_config(text);
    if (config.ok()) zarvex::fuzz::validate_without_files(std::move(*config));
    return 0;
}
