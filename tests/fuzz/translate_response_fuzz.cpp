// Whole-response translation for every row of the conversion table on arbitrary bodies,
// as a JSON body and as an event-stream body.

#include <string>

#include "fuzz/translation_common.hpp"
#include "proxy/translation/response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto in = zarvex::fuzz::routed_input(data, size);
    if (size < 2) return 0;
    (void)zarvex::proxy::translation::translate_response(in.route, std::string(in.body), (in.flags & 2) != 0);
    return 0;
}
