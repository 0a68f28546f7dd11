// The multipart field reader on arbitrary uploads: the first line is the content type, the
// rest the body; every field name the audio pipeline asks for is looked up.

#include <string_view>

#include "gateway/handlers/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarvex::gateway;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto split = text.find('\n');
    const auto boundary = multipart_boundary(text.substr(0, split));
    if (!boundary || split == std::string_view::npos) return 0;
    const std::string_view body = text.substr(split + 1);
    for (const std::string_view name : {"model", "response_format", ""}) (void)parse_multipart_parts(body, *boundary, name);
    return 0;
}
