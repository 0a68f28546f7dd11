/*
 * Trims a configured token and turns an absent or blank one into null, so holders need to test
 * only the pointer.
 */
#include "control/control_state.hpp"

#include "core/text/whitespace.hpp"

namespace zarvex::control {

std::shared_ptr<const std::string> normalise_token(const std::optional<std::string>& token) {
    if (!token) return nullptr;
    const std::string_view trimmed = core::text::trim(*token);
    if (trimmed.empty()) return nullptr;
    return std::make_shared<const std::string>(trimmed);
}

}  // namespace zarvex::control
