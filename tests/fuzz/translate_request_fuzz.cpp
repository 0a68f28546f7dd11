// Request translation for every row of the conversion table on arbitrary bodies.

#include <memory>
#include <string>

#include "fuzz/translation_common.hpp"
#include "proxy/translation/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto in = zarvex::fuzz::routed_input(data, size);
    if (size < 2) return 0;
    auto body = std::make_shared<const std::string>(in.body);
    zarvex::core::config::CompatibilityConfig compat;
    (void)zarvex::proxy::translation::translate_request(in.route, body, compat);
    return 0;
}
