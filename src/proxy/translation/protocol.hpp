#pragma once
// Wire protocols and the table of supported conversions between them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/config/provider_kind.hpp"
#include "core/result.hpp"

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

class StreamConversion;

// One row of the conversion table: a supported (client, upstream) pair with everything
// that converts between them. Rows through chat completions compose two converters and
// pass the intermediate value tree from one to the other.
struct TranslatorRow {
    WireProtocol from;
    WireProtocol to;
    std::uint8_t kind;  // the row's stream kind number, for labels
    // Client request to provider request; may refuse with a Config error.
    core::Result<nlohmann::json> (*convert_request)(nlohmann::json body);
    // Provider answer to client answer; cannot fail.
    nlohmann::json (*convert_response)(nlohmann::json body);
    // A fresh conversion state for one stream.
    std::unique_ptr<StreamConversion> (*make_stream)();
};

// The ten rows, in table order.
inline constexpr std::size_t kTranslatorRowCount = 10;
const TranslatorRow* translator_rows();

// The row for (client, upstream), or nullptr when the pair is not converted.
const TranslatorRow* find_translator(WireProtocol client, WireProtocol upstream);

// Which format the client speaks on `path` and which the provider expects.
ProtocolRoute resolve_protocol_route(std::string_view path, ProviderKind kind, RoleProfile role_profile);

}  // namespace zarvex::proxy::translation
