// The multipart field reader on arbitrary uploads: the first line is the content type, the
// rest the body; the field names the audio pipeline asks for are looked up, and the empty one.

#include <string_view>

#include "gateway/pipeline/multipart_fields.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarvex::gateway::pipeline;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto split = text.find('\n');
    const auto boundary = multipart_boundary(text.substr(0, split));
    if (!boundary || split == std::string_view::npos) return 0;
    const std::string_view body = text.substr(split + 1);
    (void)parse_multipart_parts(body, *boundary, {"model", "response_format", ""});
    return 0;
}
