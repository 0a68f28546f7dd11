// The JSON pull reader on arbitrary bytes: a whole value, then the end check. Skipping the
// value and outlining the document must give the same verdict as reading it into a tree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/outline.hpp"
#include "core/json/pull_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarvex::core::json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    PullReader reader(text);
    auto value = reader.read_value(false);
    const bool read = value.ok() && reader.finish().ok();
    PullReader skipper(text);
    const bool skipped = skipper.skip_value(true).ok() && skipper.finish().ok();
    if (skipped != read) std::abort();
    PullReader unbounded(text);  // of any depth
    (void)unbounded.skip_value();
    auto outline = outline_document(text, PullReader::kDefaultDepthLimit);
    if (outline.ok() != read) std::abort();
    if (read) {
        PullReader strict(text);
        const bool unique = strict.read_value(true).ok();
        if (unique == outline->repeated_names) std::abort();
    }
    return 0;
}
