#pragma once
// What an upstream request looks like: its URL, its body reshaped into the provider's
// format (translation, model defaults, prompt-cache markers, model override) and its
// headers (content type, the provider's key, attribution, injected and forwarded headers).
// Pure functions of their arguments; the only outside state read is the environment for
// OpenRouter's attribution headers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/compatibility.hpp"
#include "core/config/model_settings_records.hpp"
#include "core/config/provider_records.hpp"
#include "core/config/server_records.hpp"
#include "core/result.hpp"
#include "net/http_client/http_client.hpp"
#include "proxy/translation/protocol.hpp"

namespace zarvex::proxy {

using SharedBytes = std::shared_ptr<const std::string>;
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Appends `text` as one path segment: every byte outside the unreserved set as %XX, so "/",
// "?", "#", ":" and "%" in a name taken from outside cannot change which resource the URL
// names.
void append_path_segment(std::string& out, std::string_view text);

// The model a Gemini URL names when neither the target nor the body gives one.
inline constexpr std::string_view kDefaultGeminiModel = "gemini-2.5-flash";

// The provider path of an upstream protocol: "/v1/chat/completions", "/v1/responses",
// "/v1/messages", "/interactions", or the client's `endpoint_path` for Other.
std::string_view upstream_path(translation::WireProtocol upstream, std::string_view endpoint_path);

// The generateContent URL: the base without trailing "/"s, "/models/", the model as one
// percent-encoded path segment, then ":generateContent" or, when the body's "stream" is
// true, ":streamGenerateContent?alt=sse". The model is `upstream_model`, else the body's
// string "model", else `kDefaultGeminiModel`. `body` may be null (a body that is not JSON).
std::string build_gemini_url(const core::config::ProviderConfig& provider, const nlohmann::json* body,
                             std::optional<std::string_view> upstream_model);

// Sets "model" of an object body to `upstream_model`. True when the body changed.
bool override_model(nlohmann::json& body, std::optional<std::string_view> upstream_model);

// Fills what the client left out from the model defaults, for Chat, Responses and Messages
// upstreams only: a missing or blank "model", "temperature", "top_p" and the token limit
// ("max_output_tokens" for Responses; "max_tokens" otherwise, and none for a Chat body
// with "max_completion_tokens"). Never replaces a value the client sent. True when the
// body changed.
bool apply_model_defaults(translation::ProtocolRoute route, nlohmann::json& body,
                          const core::config::ModelDefaultsConfig& defaults);

// The "stream_options" member of a body.
enum class StreamOptions : std::uint8_t {
    absent,
    include_usage,  // an object whose "include_usage" is true
    other,          // any other value
};
StreamOptions stream_options_of(const nlohmann::json* member);
// The same for the text of the member's value (white space may lead; the rest of the
// document may follow).
StreamOptions read_stream_options(std::string_view value_text);

// What shaping needs to know of a body the caller has already parsed (the value of exactly
// the bytes it sends): with these, a body that no step would change is not parsed again.
struct ParsedBodyFacts {
    bool object = false;                // the body is a JSON object
    bool cache_control = false;         // it has a "cache_control" member
    std::optional<std::string> model;   // its "model" when that is a string
    bool stream = false;                // its "stream" is true
    StreamOptions stream_options = StreamOptions::absent;
    bool unique_names = false;          // the text was outlined: no object in it names a member twice
};
ParsedBodyFacts parsed_body_facts(const nlohmann::json& body);
// The facts of a body text; those of a non-object for a text that is not JSON.
ParsedBodyFacts read_body_facts(std::string_view text);

// True when the request for this kind and route carries the gateway's own ask for the
// stream's usage: a streamed body ("stream" true) for a chat-completions upstream of a kind
// that takes it (`StreamUsage::ask`) that does not ask itself ("stream_options" with
// "include_usage" true). Shaping then sets "stream_options.include_usage" to true, and the
// stream ends with a usage chunk the body did not ask for.
bool asks_stream_usage(core::config::ProviderKind kind, translation::ProtocolRoute route, const ParsedBodyFacts& facts);

struct ShapedRequest {
    std::string url;
    SharedBytes body;  // the client's own buffer when no step changed the body
    // For the dialect's own URL (any but generateContent's): the path `url` joins to the
    // provider's base (`join_base_url`), a literal or the caller's `endpoint_path`.
    std::string_view url_path;
};

// The URL and body of one upstream request. The body is parsed once; translation, model
// defaults, prompt-cache markers, (except for generateContent, whose URL names the model)
// the model override and the ask for the stream's usage (`asks_stream_usage`) run on the
// parsed value, and the result is written once, only when a step changed it. When the ask
// is the only change and the body has no "stream_options", the member is written in
// front of the body's own bytes instead. A body that is not JSON goes out as it came. Refusals are the
// translation's and the prompt-cache option's Config errors. With `join_url` false a dialect
// URL is left unjoined (`url` empty, `url_path` set), for a send that keeps it prepared.
core::Result<ShapedRequest> shape_upstream_request(const core::config::ProviderConfig& provider,
                                                   translation::ProtocolRoute route, SharedBytes body,
                                                   std::optional<std::string_view> upstream_model,
                                                   std::string_view endpoint_path,
                                                   const core::config::CompatibilityConfig& compat,
                                                   const core::config::ModelDefaultsConfig& defaults,
                                                   const ParsedBodyFacts* facts = nullptr, bool join_url = true);

// The provider's authentication headers: its key in the kind's header when a key is
// present, as the request's credential line (with "Bearer " ahead of it for the bearer
// kinds), and for anthropic always "anthropic-version" (the first forwarded one, any letter
// case, else the configured version) appended to its headers.
void apply_auth_headers(net::HttpRequest& request, const core::config::ProviderConfig& provider,
                        const std::optional<std::string>& api_key, const core::config::CompatibilityConfig& compat,
                        const HeaderPairs& forwarded);

// The forwarded pairs in order, less "anthropic-version" (set by `apply_auth_headers`) and,
// for kinds other than anthropic, every "anthropic-" header.
void forward_client_headers(HeaderPairs& headers, const core::config::ProviderConfig& provider,
                            const HeaderPairs& forwarded);

// What the shaped request carries beyond the provider's headers.
struct RequestHeaderInputs {
    const core::config::ProviderConfig& provider;
    const std::optional<std::string>& api_key;
    const core::config::CompatibilityConfig& compat;
    const HeaderPairs& forwarded;
    const core::config::ClientConfig& client;
};

// The JSON form: POST, "content-type: application/json" (the request's `content_type`, a
// literal), then the authentication headers (the key as the request's `credential`, the
// rest in `headers`), then in `headers` OpenRouter's attribution headers, the injected
// headers by ascending name, the forwarded headers; the body (shared). Every header is
// appended; none replaces another.
net::HttpRequest build_upstream_request(std::string&& url, const RequestHeaderInputs& in, SharedBytes body);
// The raw form: POST with the caller's content type and body, no attribution headers. The
// content type is the first of `headers` and the key's header the second (no `credential`).
net::HttpRequest build_raw_upstream_request(std::string url, const RequestHeaderInputs& in,
                                            std::string_view content_type, SharedBytes body);
// The lifecycle form: the caller's method, no content type, no body.
net::HttpRequest build_lifecycle_request(std::string method, std::string url, const RequestHeaderInputs& in);

// The refusal of a header that cannot be sent (a name that is not a token; a value with a
// control character other than tab), as the HTTP client words its refusals; the value is
// never quoted. Nothing when every header can go out.
std::optional<std::string> check_request_headers(const HeaderPairs& headers);
// The same for a request: its credential line (as the header it is sent as; only the key is
// looked at, the name and scheme being the kinds' own literals), then `headers`.
std::optional<std::string> check_request_headers(const net::HttpRequest& request);

}  // namespace zarvex::proxy
