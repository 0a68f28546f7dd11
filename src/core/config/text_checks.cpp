/*
 * Checks a URL's scheme by its prefix alone.
 */
#include "core/config/text_checks.hpp"

namespace zarvex::core::config {

bool is_http_url(std::string_view url) {
    const std::string_view t = text::trim(url);
    return t.starts_with("http://") || t.starts_with("https://");
}

}  // namespace zarvex::core::config
