#pragma once
// Shared by the translation fuzz targets: the first input byte picks a row of the
// conversion table (and the role profile), the rest is the body. Only this helper knows
// how routes are named, so a change of the table's interface is one edit here.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy/translation/protocol.hpp"

namespace zarvex::fuzz {

struct RoutedInput {
    proxy::translation::ProtocolRoute route;
    std::uint8_t flags = 0;
    std::string_view body;
};

inline RoutedInput routed_input(const std::uint8_t* data, std::size_t size) {
    using namespace proxy::translation;
    RoutedInput in;
    if (size < 2) return in;
    const TranslatorRow& row = translator_rows()[data[0] % kTranslatorRowCount];
    in.route.client = row.from;
    in.route.upstream = row.to;
    in.route.role_profile = (data[1] & 1) ? core::config::RoleProfile::system_only : core::config::RoleProfile::openai;
    in.flags = data[1];
    in.body = std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2);
    return in;
}

}  // namespace zarvex::fuzz
