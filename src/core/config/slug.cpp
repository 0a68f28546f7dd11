#include "core/config/slug.hpp"

#include "core/text/utf8.hpp"

namespace zarvex::core::config {
namespace {

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The Unicode lower-case mapping, as far as it matters here: only mappings that yield an
// ASCII letter are needed, every other non-ASCII character stays a separator whatever it
// maps to. U+0130 maps to "i" followed by U+0307, the Kelvin sign to "k".
void append_lower(std::u32string& out, char32_t c) {
    if (c >= 'A' && c <= 'Z') {
        out.push_back(c - 'A' + 'a');
    } else if (c == 0x0130) {
        out.push_back('i');
        out.push_back(0x0307);
    } else if (c == 0x212A) {
        out.push_back('k');
    } else {
        out.push_back(c);
    }
}

}  // namespace

std::string derive_slug(std::string_view name) {
    std::u32string mapped;
    for (std::size_t pos = 0; pos < name.size();) {
        std::size_t len = 1;
        auto cp = text::decode_utf8_at(name, pos, len);
        append_lower(mapped, cp ? *cp : char32_t{0xFFFD});
        pos += len == 0 ? 1 : len;
    }
    std::string out;
    for (std::size_t i = 0; i < mapped.size(); ++i) {
        const char32_t c = mapped[i];
        if (is_ascii_alnum(c)) {
            if (out.size() >= kMaxSlugLength) return out;
            out.push_back(static_cast<char>(c));
        } else {
            if (i == 0 || !is_ascii_alnum(mapped[i - 1])) continue;
            if (out.size() >= kMaxSlugLength) return out;
            out.push_back('-');
        }
    }
    if (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

}  // namespace zarvex::core::config

namespace zarvex::core::config {

bool is_valid_slug(std::string_view slug) {
    if (slug.empty() || slug.size() > kMaxSlugLength) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(slug.front())) return false;
    for (char c : slug.substr(1))
        if (!alnum(c) && c != '-') return false;
    return true;
}

}  // namespace zarvex::core::config
