// The SSE splitter and the stream translators on arbitrary bytes fed in pieces whose sizes
// come from the input, then the end of the stream.

#include <algorithm>
#include <string_view>

#include "fuzz/translation_common.hpp"
#include "proxy/translation/sse.hpp"
#include "proxy/translation/stream_translator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarvex::proxy::translation;
    const auto in = zarvex::fuzz::routed_input(data, size);
    if (size < 2) return 0;
    const std::size_t piece = 1 + (in.flags >> 2);

    SseSplitter splitter(4096);
    SseBlock block;
    for (std::size_t at = 0; at < in.body.size(); at += piece) {
        auto part = in.body.substr(at, piece);
        auto fed = splitter.feed(part, [&](std::string_view b) {
            const std::string text = decode_sse_text(b);
            read_sse_block(text, block);
        });
        if (!fed.ok()) break;
    }
    (void)splitter.take_pending();

    StreamTranslator translator(in.route, 4096);
    for (std::size_t at = 0; at < in.body.size(); at += piece) {
        if (!translator.feed(in.body.substr(at, piece)).ok()) return 0;
    }
    (void)translator.finish();
    return 0;
}
