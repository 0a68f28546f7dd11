/*
 * Turns a client's request into the one an upstream provider gets. shape_upstream_request settles
 * body and URL by the cheapest way that fits: the original bytes, a conversion from text to text,
 * or a parsed value that is translated, given defaults and written out again. The build functions
 * then put together the HTTP request, with the key in a credential line of its own and the other
 * headers in a list. check_request_headers goes over both for names and values that must not be
 * sent. Facts about the body, read beforehand, are what let shaping skip the parse.
 */
#include "proxy/send/request_shaping.hpp"

#include <cmath>

#include "core/config/base_url.hpp"
#include "core/env.hpp"
#include "core/json/outline.hpp"
#include "core/json/pull_reader.hpp"
#include "core/json/writer.hpp"
#include "core/text/ascii.hpp"
#include "core/text/whitespace.hpp"
#include "proxy/translation/json_body.hpp"
#include "proxy/translation/prompt_cache.hpp"
#include "proxy/translation/request.hpp"
#include "proxy/upstream/provider_wire.hpp"

namespace zarvex::proxy {

namespace {

using core::config::ProviderKind;
using nlohmann::json;
using translation::WireProtocol;

constexpr std::string_view kAnthropicVersion = "anthropic-version";

// The unreserved set of RFC 3986. Explicit ranges keep the answer independent of the locale and
// false for every byte of a multi-byte UTF-8 character.
bool is_unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && core::text::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// JSON has no NaN or infinity. Such a number becomes null, which is still inserted as a member and
// counts as a change.
json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Inserts `value` under `key` when the object lacks it.
bool insert_missing(json& body, std::string_view key, json value) {
    // Presence alone decides: a member the client sent as null is kept, not replaced by the
    // default.
    if (body.contains(key)) return false;
    body[std::string(key)] = std::move(value);
    return true;
}

void append_attribution(HeaderPairs& headers) {
    if (auto referer = core::env_var("OPENROUTER_HTTP_REFERER")) headers.emplace_back("HTTP-Referer", std::move(*referer));
    if (auto title = core::env_var("OPENROUTER_X_TITLE")) headers.emplace_back("X-Title", std::move(*title));
}

// Every header but the content type, in the order the provider sees them: the key as the
// request's credential line, the rest in `headers`.
void append_upstream_headers(net::HttpRequest& r, const RequestHeaderInputs& in, bool attribution) {
    // Headers are only appended here, so the order of these calls is the order in the list: the
    // version header if the provider takes one, attribution, injected, then forwarded.
    apply_auth_headers(r, in.provider, in.api_key, in.compat, in.forwarded);
    HeaderPairs& headers = r.headers;
    if (attribution && provider_wire(in.provider.kind).attribution_headers) append_attribution(headers);
    for (const auto& [name, value] : in.client.injected_headers) headers.emplace_back(name, value);
    forward_client_headers(headers, in.provider, in.forwarded);
}

net::HttpRequest new_request(std::string_view method, std::string&& url, std::size_t headers) {
    net::HttpRequest r;
    r.method.assign(method);
    r.url = std::move(url);
    // Most requests carry no header but the key's line: no list is made for them.
    if (headers > 0) r.headers.reserve(headers);
    return r;
}

// Room for the headers beside the key's line: anthropic-version, the two attribution
// headers, the injected and the forwarded ones (and the raw form's content type).
std::size_t header_estimate(const RequestHeaderInputs& in, bool attribution, bool content_type) {
    const ProviderWire& wire = provider_wire(in.provider.kind);
    // Used only to reserve space, so a wrong number costs memory or a reallocation, not
    // correctness. With the version header, a content type, 2 injected and 3 forwarded headers it
    // gives 1 + 0 + 1 + 2 + 3 = 7.
    return std::size_t{wire.anthropic_version} + (attribution && wire.attribution_headers ? 2 : 0) +
           std::size_t{content_type} + in.client.injected_headers.size() + in.forwarded.size();
}

}  // namespace

void append_path_segment(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        if (is_unreserved(c)) {
            out += c;
        } else {
            // The unsigned type keeps the shift in range: a byte from 0x80 up would be negative as
            // a signed char and index before the table. A slash (0x2F) gives %2F, so a model name
            // containing one stays a single path segment.
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
}

std::string_view upstream_path(WireProtocol upstream, std::string_view endpoint_path) {
    switch (upstream) {
        case WireProtocol::Chat: return "/v1/chat/completions";
        case WireProtocol::Responses: return "/v1/responses";
        case WireProtocol::Messages: return "/v1/messages";
        case WireProtocol::Interactions: return "/interactions";
        case WireProtocol::GenerateContent:
        case WireProtocol::Other: break;
    }
    // The dialects without a fixed path take the caller's. The result then views the caller's text
    // and lives no longer than it does.
    return endpoint_path;
}

// The model comes from upstream_model if given, else from the body's "model" string, else the
// built-in default. The method in the URL depends on the body too: only a literal true in "stream"
// selects the streaming one. A null body therefore gives the non-streaming URL.
std::string build_gemini_url(const core::config::ProviderConfig& provider, const json* body,
                             std::optional<std::string_view> upstream_model) {
    std::string_view model = kDefaultGeminiModel;
    bool stream = false;
    if (body) {
        if (auto m = translation::string_at(*body, "model")) model = *m;
        const json* s = translation::find_member(*body, "stream");
        stream = s && s->is_boolean() && s->get<bool>();
    }
    if (upstream_model) model = *upstream_model;
    const std::string_view base = without_trailing_slashes(provider.api_base);
    std::string url;
    // The fixed parts take at most 8 + 30 = 38 bytes, which leaves 10 of the 48 for escapes. An
    // escaped byte adds two, so five fit before the string may have to grow.
    url.reserve(base.size() + model.size() + 48);
    url.append(base).append("/models/");
    append_path_segment(url, model);
    url.append(stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
    return url;
}

bool override_model(json& body, std::optional<std::string_view> upstream_model) {
    if (!upstream_model || !body.is_object()) return false;
    // An equal model reports no change, which lets the caller send the original bytes. A "model"
    // that is missing or not a string is set.
    if (auto current = translation::string_at(body, "model"); current && *current == *upstream_model) return false;
    body["model"] = std::string(*upstream_model);
    return true;
}

namespace {

// Defaults that are enabled but hold no value count as none, so they do not force a body through
// the parsed path.
bool model_defaults_apply(const core::config::ModelDefaultsConfig& d) {
    return d.enabled && (d.default_model || d.temperature || d.top_p || d.max_tokens);
}

}  // namespace

bool apply_model_defaults(translation::ProtocolRoute route, json& body, const core::config::ModelDefaultsConfig& d) {
    const bool fits = route.upstream == WireProtocol::Chat || route.upstream == WireProtocol::Responses ||
                      route.upstream == WireProtocol::Messages;
    // The keys below belong to these three upstream dialects; a body bound for any other is left
    // alone. The route's upstream side decides, because the body has already been translated when
    // shaping calls this.
    if (!model_defaults_apply(d) || !fits || !body.is_object()) return false;
    bool changed = false;
    if (d.default_model) {
        const json* model = translation::find_member(body, "model");
        // Missing, empty and whitespace-only names are filled in. A "model" of another type, null
        // included, is left as the client sent it.
        const bool blank = !model || (model->is_string() &&
                                      core::text::trim(model->get_ref<const std::string&>()).empty());
        if (blank) {
            body["model"] = *d.default_model;
            changed = true;
        }
    }
    if (d.temperature) changed |= insert_missing(body, "temperature", number_or_null(*d.temperature));
    if (d.top_p) changed |= insert_missing(body, "top_p", number_or_null(*d.top_p));
    if (d.max_tokens) {
        // Chat has two names for the output limit. A client that set "max_completion_tokens"
        // already has one, and adding "max_tokens" would send two limits in one request.
        const bool limited = route.upstream == WireProtocol::Chat && body.contains("max_completion_tokens");
        if (!limited) {
            const std::string_view key = route.upstream == WireProtocol::Responses ? "max_output_tokens" : "max_tokens";
            changed |= insert_missing(body, key, json(static_cast<std::uint64_t>(*d.max_tokens)));
        }
    }
    return changed;
}

// Tells apart three cases: no member, one that asks for usage, and one that does not.
// {"include_usage":false}, null and a number all give other, which tells the caller that a member
// exists and has to be completed rather than added.
StreamOptions stream_options_of(const json* member) {
    if (!member) return StreamOptions::absent;
    const json* usage = member->is_object() ? translation::find_member(*member, "include_usage") : nullptr;
    return usage && usage->is_boolean() && usage->get<bool>() ? StreamOptions::include_usage : StreamOptions::other;
}

// Gives the answer of stream_options_of from the text alone, without building a value. Text that
// cannot be read gives other, so the member still counts as present.
StreamOptions read_stream_options(std::string_view value_text) {
    core::json::PullReader r(value_text, translation::kMaxJsonDepth);
    auto kind = r.peek_kind();
    if (!kind || *kind != core::json::ValueKind::Object || !r.begin_object()) return StreamOptions::other;
    bool asked = false;
    for (;;) {
        auto key = r.next_key();
        if (!key) return StreamOptions::other;
        if (!*key) break;
        // A repeated member counts with its last value, as in a value tree.
        if (**key == "include_usage") {
            auto flag = r.peek_kind();
            if (!flag) return StreamOptions::other;
            if (*flag == core::json::ValueKind::Boolean) {
                auto value = r.read_bool();
                if (!value) return StreamOptions::other;
                asked = *value;
                // The flag's value has been consumed by now; going on to skip_value would swallow
                // something after it.
                continue;
            }
            // A later value that is not a boolean cancels an earlier true:
            // {"include_usage":true,"include_usage":1} ends as other. The value itself is still
            // unread and is skipped below.
            asked = false;
        }
        if (!r.skip_value(true)) return StreamOptions::other;
    }
    return asked ? StreamOptions::include_usage : StreamOptions::other;
}

ParsedBodyFacts parsed_body_facts(const json& body) {
    ParsedBodyFacts facts;
    if (!body.is_object()) return facts;
    facts.object = true;
    facts.cache_control = body.contains("cache_control");
    if (auto model = translation::string_at(body, "model")) facts.model = std::string(*model);
    const json* stream = translation::find_member(body, "stream");
    facts.stream = stream && stream->is_boolean() && stream->get<bool>();
    facts.stream_options = stream_options_of(translation::find_member(body, "stream_options"));
    return facts;
}

// Collects the facts from an outline of the top-level members instead of a value tree. Text
// without a valid outline, or whose top level is not an object, returns with object unset.
ParsedBodyFacts read_body_facts(std::string_view text) {
    ParsedBodyFacts facts;
    auto outline = core::json::outline_document(text, translation::kMaxJsonDepth);
    if (!outline || outline->kind != core::json::ValueKind::Object) return facts;
    facts.object = true;
    facts.unique_names = !outline->repeated_names;
    facts.cache_control = outline->find("cache_control") != nullptr;
    if (const auto* model = outline->find("model"); model && model->kind == core::json::ValueKind::String) {
        // The reader starts at the member's value and reads just that one, so the rest of the
        // document behind it does not matter. Reading the string also resolves its escapes, which
        // makes the name comparable with a configured one.
        core::json::PullReader reader(text.substr(model->value_offset));
        if (auto name = reader.read_string()) facts.model = std::string(*name);
    }
    if (const auto* stream = outline->find("stream"); stream && stream->kind == core::json::ValueKind::Boolean) {
        core::json::PullReader reader(text.substr(stream->value_offset));
        auto flag = reader.read_bool();
        facts.stream = flag && *flag;
    }
    if (const auto* options = outline->find("stream_options"))
        facts.stream_options = read_stream_options(text.substr(options->value_offset));
    return facts;
}

// All conditions must hold: a Chat upstream, a provider kind that has to be asked, a streaming
// object body, and no ask by the client yet.
bool asks_stream_usage(ProviderKind kind, translation::ProtocolRoute route, const ParsedBodyFacts& facts) {
    return route.upstream == WireProtocol::Chat && provider_wire(kind).stream_usage == StreamUsage::ask &&
           facts.object && facts.stream && facts.stream_options != StreamOptions::include_usage;
}

namespace {

// True when, for a body with these facts, no shaping step can change the body or refuse
// it: the same dialect without role rewrites or checks, no model defaults, no prompt-cache
// option, no other model. A body that would not parse is sent unchanged as well, so the
// answer holds for any bytes with these facts. Not for generateContent, whose URL reads
// the body.
bool shaping_keeps_body(const ParsedBodyFacts& facts, translation::ProtocolRoute route,
                        std::optional<std::string_view> upstream_model, const core::config::ModelDefaultsConfig& d) {
    using core::config::RoleProfile;
    if (route.client != route.upstream || route.upstream == WireProtocol::GenerateContent) return false;
    if (route.role_profile != RoleProfile::openai && route.client != WireProtocol::Messages) return false;
    // The steps that set members work on objects only, so another kind of body goes out as it
    // came.
    if (!facts.object) return true;
    if (model_defaults_apply(d) || facts.cache_control) return false;
    // With a model to enforce, the body must already name exactly that one. A body without a model
    // does not qualify, since override_model would add it.
    return !upstream_model || (facts.model && *facts.model == *upstream_model);
}

constexpr std::string_view kUsageAsk = R"("stream_options":{"include_usage":true})";

// An object body with the ask for the stream's usage as its first member, its own bytes
// following as they came (the body has no "stream_options").
SharedBytes with_usage_ask(std::string_view body) {
    // The body must be an object, which the callers have established; only whitespace can then
    // precede the first brace. {"a":1} becomes {"stream_options":{"include_usage":true},"a":1},
    // while an object with nothing but whitespace inside gets no comma, which would make it
    // invalid JSON.
    const std::size_t open = body.find('{');
    const std::size_t next = body.find_first_not_of(" \t\r\n", open + 1);
    const bool empty = next != std::string_view::npos && body[next] == '}';
    std::string out;
    out.reserve(body.size() + kUsageAsk.size() + 1);
    out.append(body.substr(0, open + 1)).append(kUsageAsk);
    if (!empty) out.push_back(',');
    out.append(body.substr(open + 1));
    return translation::make_bytes(std::move(out));
}

// Sets "stream_options.include_usage" to true; a "stream_options" that is not an object
// becomes one.
void ask_stream_usage(json& body) {
    // Indexing creates a missing member as null, which the next line turns into an object. Other
    // options in an existing object stay.
    json& options = body["stream_options"];
    if (!options.is_object()) options = json::object();
    options["include_usage"] = true;
}

// The provider's URL of the route's upstream dialect (any dialect but generateContent): its
// path, and the URL joined when `join`.
void set_dialect_url(ShapedRequest& out, const core::config::ProviderConfig& provider,
                     translation::ProtocolRoute route, std::string_view endpoint_path, bool join) {
    out.url_path = upstream_path(route.upstream, endpoint_path);
    if (join) out.url = core::config::join_base_url(provider.kind, provider.api_base, out.url_path);
}

}  // namespace

// Tries three ways in rising order of cost, and each one that does not fit leaves the body
// untouched for the next. An error means the request is refused; a body that does not parse is no
// error here and is passed on unchanged.
core::Result<ShapedRequest> shape_upstream_request(const core::config::ProviderConfig& provider,
                                                   translation::ProtocolRoute route, SharedBytes body,
                                                   std::optional<std::string_view> upstream_model,
                                                   std::string_view endpoint_path,
                                                   const core::config::CompatibilityConfig& compat,
                                                   const core::config::ModelDefaultsConfig& defaults,
                                                   const ParsedBodyFacts* facts, bool join_url) {
    if (auto refused = translation::check_route_convertible(route); !refused) return std::move(refused).error();
    const std::string_view text = body ? std::string_view(*body) : std::string_view();
    if (facts && shaping_keeps_body(*facts, route, upstream_model, defaults)) {
        const bool ask = asks_stream_usage(provider.kind, route, *facts);
        // A "stream_options" of the body's own is completed on the parsed value.
        if (!ask || facts->stream_options == StreamOptions::absent) {
            ShapedRequest out;
            set_dialect_url(out, provider, route, endpoint_path, join_url);
            // text views the buffer that body holds, so body is moved only in the arm that does
            // not read text.
            out.body = ask ? with_usage_ask(text) : std::move(body);
            return out;
        }
    }
    const bool usage_kind = provider_wire(provider.kind).stream_usage == StreamUsage::ask;
    if (route.client == WireProtocol::Messages && route.upstream == WireProtocol::Chat &&
        !model_defaults_apply(defaults)) {
        // Converts Messages to Chat without a value tree. No result is not a refusal: the general
        // path below then handles the same text. Model defaults rule this way out because they are
        // applied to the parsed value.
        if (auto converted = translation::anthropic_to_chat_request_text(
                text, upstream_model, route.role_profile == core::config::RoleProfile::system_only, usage_kind,
                facts && facts->unique_names)) {
            ShapedRequest out;
            set_dialect_url(out, provider, route, endpoint_path, join_url);
            out.body = translation::make_bytes(std::move(*converted));
            return out;
        }
    }
    auto parsed = translation::parse_json(text);
    const bool gemini = route.upstream == WireProtocol::GenerateContent;
    ShapedRequest out;
    // Built before translation rewrites the value, so model and stream are read as the client
    // wrote them. An unparsed body still gets a URL, with upstream_model or the default model.
    if (gemini) out.url = build_gemini_url(provider, parsed ? &*parsed : nullptr, upstream_model);
    else set_dialect_url(out, provider, route, endpoint_path, join_url);
    // `text` stays valid: `out` keeps the buffer.
    out.body = std::move(body);
    if (!parsed) return out;

    json& value = *parsed;
    auto translated = translation::translate_request_value(route, value, compat);
    if (!translated) return std::move(translated).error();
    bool changed = *translated;
    // Follows the translation because the member names depend on the upstream dialect, and
    // precedes override_model so that an enforced model replaces a default one.
    changed |= apply_model_defaults(route, value, defaults);
    auto cached = translation::apply_prompt_cache_value(value, provider.kind);
    if (!cached) return std::move(cached).error();
    changed |= *cached;
    // For generateContent the model has its place in the URL, where build_gemini_url has already
    // put it.
    if (!gemini) changed |= override_model(value, upstream_model);
    // The facts are taken anew from the value, since the steps above may have changed it and the
    // caller's facts describe the body as it arrived.
    if (usage_kind && asks_stream_usage(provider.kind, route, parsed_body_facts(value))) {
        if (!changed && !value.contains("stream_options")) {
            // Nothing else changed, so the ask is spliced into the original bytes and the value is
            // not written out. The new buffer is complete before the assignment releases the one
            // text views.
            out.body = with_usage_ask(text);
            return out;
        }
        ask_stream_usage(value);
        changed = true;
    }
    // The original bytes go out, with the client's own spacing, member order and number spelling.
    if (!changed) return out;
    try {
        out.body = translation::make_bytes(core::json::to_text(value));
    } catch (const std::exception& e) {
        // An exception while writing the text becomes a refusal of this request instead of leaving
        // the function.
        return translation::encode_request_error(e.what());
    }
    return out;
}

void apply_auth_headers(net::HttpRequest& request, const core::config::ProviderConfig& provider,
                        const std::optional<std::string>& api_key, const core::config::CompatibilityConfig& compat,
                        const HeaderPairs& forwarded) {
    const ProviderWire& wire = provider_wire(provider.kind);
    // Without a key the credential keeps its empty name, which the raw builder and
    // check_request_headers read as no credential.
    if (api_key) {
        request.credential.name = auth_header_name(wire.auth);
        request.credential.scheme = wire.auth == AuthHeader::bearer ? std::string_view("Bearer ") : std::string_view();
        request.credential.key = *api_key;
    }
    if (!wire.anthropic_version) return;
    HeaderPairs& headers = request.headers;
    // The client's own version wins over the configured one. Returning at the first match means
    // one version header is added even if the client sent several.
    for (const auto& [name, value] : forwarded) {
        if (core::text::ascii_iequals(name, kAnthropicVersion)) {
            headers.emplace_back(kAnthropicVersion, value);
            return;
        }
    }
    headers.emplace_back(kAnthropicVersion, compat.anthropic_version);
}

void forward_client_headers(HeaderPairs& headers, const core::config::ProviderConfig& provider,
                            const HeaderPairs& forwarded) {
    const bool anthropic = provider.kind == ProviderKind::anthropic;
    for (const auto& [name, value] : forwarded) {
        // apply_auth_headers has dealt with this header; forwarding it again would send it twice,
        // or send it to a provider that takes none.
        if (core::text::ascii_iequals(name, kAnthropicVersion)) continue;
        // Other headers with this prefix, such as anthropic-beta, go to the anthropic kind only.
        if (!anthropic && starts_with_ascii_ci(name, "anthropic-")) continue;
        headers.emplace_back(name, value);
    }
}

// The content type has a field of its own here, so it is neither in the header list nor in the
// estimate, unlike in the raw form.
net::HttpRequest build_upstream_request(std::string&& url, const RequestHeaderInputs& in, SharedBytes body) {
    auto r = new_request("POST", std::move(url), header_estimate(in, true, false));
    r.content_type = "application/json";
    append_upstream_headers(r, in, true);
    r.body = std::move(body);
    return r;
}

net::HttpRequest build_raw_upstream_request(std::string url, const RequestHeaderInputs& in,
                                            std::string_view content_type, SharedBytes body) {
    auto r = new_request("POST", std::move(url), header_estimate(in, false, true));
    r.headers.emplace_back(std::string_view("content-type"), content_type);
    append_upstream_headers(r, in, false);
    // The content type is a header here, and goes ahead of the key: the key's line becomes the
    // header after it.
    if (net::HttpRequest::Credential& c = r.credential; !c.name.empty()) {
        std::string value;
        value.reserve(c.scheme.size() + c.key.size());
        value.append(c.scheme).append(c.key);
        // The content type was added first, so begin() + 1 is the place right after it and ahead
        // of the version header.
        r.headers.emplace(r.headers.begin() + 1, std::string(c.name), std::move(value));
        // Cleared so that the key is not sent a second time. It comes after the copy into value,
        // as c refers to the request's own credential.
        c = {};
    }
    r.body = std::move(body);
    return r;
}

// Carries no body and no content type, and like the raw form leaves the attribution headers out.
net::HttpRequest build_lifecycle_request(std::string method, std::string url, const RequestHeaderInputs& in) {
    auto r = new_request(method, std::move(url), header_estimate(in, false, false));
    append_upstream_headers(r, in, false);
    return r;
}

namespace {

// The refusal of a value with a control byte for the header `name` (a token), as
// `check_request_headers` words it.
std::string control_refusal(std::string_view name, std::string_view value) {
    // The fallback keeps the refusal in place should check_header have no objection, and its text
    // names the header without repeating the value.
    if (auto bad = net::check_header(name, value)) return "invalid request: " + *bad;
    return "invalid request: invalid value for header '" + std::string(name) + "': it contains a control character";
}

}  // namespace

std::optional<std::string> check_request_headers(const HeaderPairs& headers) {
    for (const auto& [name, value] : headers) {
        // The usual value has no control byte: only the name needs a look then.
        const bool control = net::has_control_bytes(value);
        if (!control && net::is_header_name(name)) continue;
        // A value without control bytes is passed as empty, so that the complaint can only concern
        // the name. With control bytes the real value goes in, and the request is refused by the
        // next line even if check_header finds nothing.
        if (auto bad = net::check_header(name, control ? std::string_view(value) : std::string_view()))
            return "invalid request: " + *bad;
        if (control) return "invalid request: invalid value for header '" + name + "': it contains a control character";
    }
    return std::nullopt;
}

std::optional<std::string> check_request_headers(const net::HttpRequest& request) {
    // The credential's name and scheme are the kinds' own literals (`apply_auth_headers`):
    // only its key is looked at.
    if (const auto& c = request.credential; !c.name.empty() && net::has_control_bytes(c.key)) {
        return control_refusal(c.name, c.key);
    }
    // Most requests carry no other header.
    if (request.headers.empty()) return std::nullopt;
    return check_request_headers(request.headers);
}

}  // namespace zarvex::proxy
