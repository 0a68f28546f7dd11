/*
 * Carries a client's request through its checks, its conversion and the provider's role limits.
 * The byte entry point refuses impossible routes before parsing, then runs the steps on the parsed
 * tree and writes the result back to text. Within those steps the turn order is checked on the
 * client's own format, the table row converts the body, and the finishing edits are made on the
 * upstream format. That order matters because each step looks for turns under the member names of
 * one particular format.
 */
#include "proxy/translation/request.hpp"

#include <fmt/format.h>

#include "core/json/writer.hpp"

namespace zarvex::proxy::translation {
namespace {

using W = WireProtocol;

bool is_system_role(const Value& turn) {
    auto role = string_at(turn, "role");
    return role && (*role == "system" || *role == "developer");
}

// A system or developer turn after the first conversational turn cannot be carried by the
// system_only and anthropic profiles: their templates take instructions only up front.
Result<void> check_role_capability(const Value& body, ProtocolRoute route) {
    if (route.role_profile == RoleProfile::openai || route.client == W::Messages) return {};
    const Value* turns = nullptr;
    if (route.client == W::Chat) turns = find_member(body, "messages");
    else if (route.client == W::Responses) turns = find_member(body, "input");
    // A Responses "input" given as plain text has no turn order to check and passes here.
    if (!turns || !turns->is_array()) return {};
    bool conversational = false;
    for (const auto& turn : *turns) {
        // An entry with no role, such as a tool call item in a Responses "input", also counts as
        // conversational.
        if (!is_system_role(turn)) {
            conversational = true;
            continue;
        }
        // Under system_only, system, developer, user passes, while system, user, developer is
        // refused at the third turn.
        if (conversational) {
            return refusal_error(RefusalKind::RoleCapability, fmt::format(
                "{} is only supported before the first conversational turn for the configured {} profile",
                *string_at(turn, "role"), core::config::role_profile_display_name(route.role_profile)));
        }
    }
    return {};
}

Result<SharedBytes> encode(const Value& v) {
    try {
        return make_bytes(core::json::to_text(v));
    } catch (const std::exception& e) {
        return encode_request_error(e.what());
    }
}

}  // namespace

CoreError encode_request_error(std::string_view what) {
    return CoreError::config(fmt::format("role_capability: failed to encode request: {}", what));
}

namespace {

// `apply_role_capability`, telling whether a turn was rewritten.
bool rewrite_developer_turns(Value& body, WireProtocol protocol, ProtocolRoute route) {
    // `protocol` is the format `body` has now, which after a conversion is the upstream's and not
    // the client's.
    if (protocol != W::Chat || route.role_profile != RoleProfile::system_only) return false;
    Value* messages = find_member(body, "messages");
    if (!messages || !messages->is_array()) return false;
    bool changed = false;
    for (auto& m : *messages) {
        Value* role = find_member(m, "role");
        if (role && role->is_string() && role->get_ref<const std::string&>() == "developer") {
            *role = "system";
            changed = true;
        }
    }
    return changed;
}

}  // namespace

void apply_role_capability(Value& body, WireProtocol protocol, ProtocolRoute route) {
    (void)rewrite_developer_turns(body, protocol, route);
}

Result<void> check_route_convertible(ProtocolRoute route) {
    if (route.upstream == W::Interactions && route.client == W::Other) {
        return refusal_error(RefusalKind::InteractionsUnsupported,
                             "this endpoint has no interactions equivalent; use /v1/chat/completions, /v1/responses or "
                             "/v1/messages");
    }
    return {};
}

Result<bool> translate_request_value(ProtocolRoute route, Value& body, const CompatibilityConfig& compat) {
    if (auto checked = check_role_capability(body, route); !checked) return std::move(checked).error();
    // Equal formats end here, so a Messages client talking to a Messages upstream gets no default
    // "max_tokens".
    if (route.client == route.upstream) return rewrite_developer_turns(body, route.client, route);
    const TranslatorRow* row = find_translator(route.client, route.upstream);
    if (!row) return false;

    // The body is moved into the converter, so after a refusal the caller must not use `body` any
    // more.
    auto converted = row->convert_request(std::move(body));
    if (!converted) return std::move(converted).error();
    body = std::move(converted).value();
    // Only a missing member is filled in; a "max_tokens" that is present, even as null, is kept.
    if (route.upstream == W::Messages && body.is_object() && !body.contains("max_tokens")) {
        body["max_tokens"] = static_cast<std::uint64_t>(compat.default_max_tokens);
    }
    // Runs after the conversion so that developer turns carried over into the chat "messages" are
    // rewritten as well.
    apply_role_capability(body, route.upstream, route);
    return true;
}

Result<SharedBytes> translate_request(ProtocolRoute route, const SharedBytes& body, const CompatibilityConfig& compat) {
    if (auto checked = check_route_convertible(route); !checked) return std::move(checked).error();
    auto parsed = parse_json(body ? std::string_view(*body) : std::string_view());
    // A null body is parsed as empty text. Text that does not parse skips the turn order check
    // too.
    if (!parsed) return body;
    Value value = std::move(*parsed);
    // Equal formats count as converted, so such a body is written anew even if no turn changed;
    // only a pair without a row returns the client's buffer.
    const bool converted = route.client == route.upstream || find_translator(route.client, route.upstream);
    auto done = translate_request_value(route, value, compat);
    if (!done) return std::move(done).error();
    if (!converted) return body;
    return encode(value);
}

}  // namespace zarvex::proxy::translation
