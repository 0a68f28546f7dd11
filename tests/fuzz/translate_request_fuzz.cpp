// Request translation for every row of the conversion table on arbitrary bodies. For an
// Anthropic body to a chat upstream, the text-to-text conversion must give the tree's bytes
// wherever it answers.

#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/translation_common.hpp"
#include "proxy/translation/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarvex::proxy::translation;
    const auto in = zarvex::fuzz::routed_input(data, size);
    if (size < 2) return 0;
    auto body = std::make_shared<const std::string>(in.body);
    zarvex::core::config::CompatibilityConfig compat;
    auto translated = translate_request(in.route, body, compat);
    if (in.route.client == WireProtocol::Messages && in.route.upstream == WireProtocol::Chat) {
        const bool system_only = in.route.role_profile == zarvex::core::config::RoleProfile::system_only;
        if (auto quick = anthropic_to_chat_request_text(in.body, std::nullopt, system_only)) {
            if (!translated || !*translated || **translated != *quick) std::abort();
        }
    }
    return 0;
}
