// The Redis reply reader on arbitrary bytes, fed in two pieces at a point the input picks.

#include <algorithm>
#include <string_view>

#include "net/redis/redis_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t cut = std::min<std::size_t>(data[0], wire.size());
    zarvex::net::RedisReplyReader reader;
    for (std::string_view part : {wire.substr(0, cut), wire.substr(cut)}) {
        if (!reader.feed(part.data(), part.size())) return 0;
        for (;;) {
            auto next = reader.next();
            if (!next.ok() || !next.value()) break;
            (void)next.value()->describe();
        }
    }
    return 0;
}
