#pragma once
// Wire protocols and the table of supported conversions between them.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/config/provider_kind.hpp"

namespace zarvex::proxy::translation {

using core::config::ProviderKind;
using core::config::RoleProfile;

enum class WireProtocol : std::uint8_t { Chat = 0, Responses = 1, Messages = 2, GenerateContent = 3, Interactions = 4, Other = 5 };

struct ProtocolRoute {
    RoleProfile role_profile = RoleProfile::openai;
    WireProtocol client = WireProtocol::Other;
    WireProtocol upstream = WireProtocol::Other;
    bool operator==(const ProtocolRoute&) const = default;
};

// One row of the conversion table: a supported (client, upstream) pair and the byte that
// selects its stream conversion.
struct TranslatorRow {
    WireProtocol from;
    WireProtocol to;
    std::uint8_t kind;
};

// The ten rows, in table order.
const TranslatorRow* translator_rows();
inline constexpr std::size_t kTranslatorRowCount = 10;

// The row for (client, upstream), or nullptr when the pair is not converted.
const TranslatorRow* find_translator(WireProtocol client, WireProtocol upstream);

// Which format the client speaks on `path` and which the provider expects.
ProtocolRoute resolve_protocol_route(std::string_view path, ProviderKind kind, RoleProfile role_profile);

}  // namespace zarvex::proxy::translation
