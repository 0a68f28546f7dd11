// The URL parser, reference resolution and redaction on arbitrary text.

#include <string_view>

#include "net/http_client/url.hpp"

// Splits the input at its first newline into a base URL and a reference to resolve against it;
// redaction alone gets the whole text, newline included.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarvex::net;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)redact_url(text);
    const auto split = text.find('\n');
    // Without a newline the split is npos, and substr then takes the whole text.
    auto url = parse_url(text.substr(0, split));
    if (!url.ok()) return 0;
    (void)url->to_string();
    (void)url->redacted();
    (void)url->redacted_without_query();
    (void)url->host_header();
    (void)url->username();
    (void)url->password();
    if (split != std::string_view::npos) {
        auto next = resolve_reference(*url, text.substr(split + 1));
        if (next.ok()) (void)next->same_origin(*url);
    }
    return 0;
}
