/*
 * Replaces request and response JSON with the sanitized version that an HTTP policy service
 * returns, and puts the hidden values back through a second endpoint. sanitize_pii makes the
 * sanitize call for both legs and returns a SanitizeOutcome, which each leg maps to a refusal, a
 * replaced body or an untouched one. The request leg has to come first: it yields the
 * PiiRestorationHandle that the response leg finds in its PiiResponseContext and passes to
 * restore_pii. failure_mode is applied in failed_sanitize and oversized_content, so the legs look
 * just at the outcome's kind.
 */
#include "gateway/policy/pii.hpp"

#include "core/json/access.hpp"
#include "core/logging.hpp"
#include "gateway/policy/json_body.hpp"

namespace zarvex::gateway::policy {

namespace asio = boost::asio;
using core::config::FailureMode;
using core::config::PiiDirection;
using core::config::PiiRestoration;
using core::config::PiiSanitizerConfig;
using core::json::Value;

namespace {

constexpr std::string_view kUnavailableCode = "pii_sanitizer_unavailable";
constexpr std::string_view kUnavailableMessage = "pii sanitizer unavailable";
constexpr std::string_view kTooLargeCode = "pii_content_too_large";
constexpr std::string_view kRequestTooLargeMessage = "request body exceeds the pii sanitizer's max_body_bytes limit";
constexpr std::string_view kResponseTooLargeMessage = "response body exceeds the pii sanitizer's max_body_bytes limit";
constexpr std::string_view kStreamingMessage =
    "this deployment sanitizes or restores response content, which cannot be applied to a streamed response; "
    "retry without \"stream\": true";
constexpr std::string_view kBindingMismatch =
    "refusing to restore a pii token outside the tenant and route that produced it";

// An optional member: absent or null gives true with nothing set; a value of another
// type makes the record unreadable.
bool optional_u64(const Value& obj, std::string_view key, std::uint64_t& out) {
    const Value* v = core::json::member(obj, key);
    if (v == nullptr || v->is_null()) return true;
    // A negative or fractional number fails here, and the callers then reject the whole reply
    // rather than read it as 0.
    if (!v->is_number_unsigned()) return false;
    out = v->get<std::uint64_t>();
    return true;
}

// Checks one finding and adds its count to the running total; a finding without a count is valid
// and adds 0.
bool read_finding(const Value& v, std::uint64_t& total) {
    if (!v.is_object()) return false;
    const Value* type = core::json::member(v, "entity_type");
    if (type == nullptr || !type->is_string()) return false;
    std::uint64_t count = 0;
    if (!optional_u64(v, "count", count)) return false;
    // Placeholders are checked for shape but not kept. A single entry that is not a text fails the
    // finding, and with it the reply.
    if (const Value* ph = core::json::member(v, "placeholders"); ph != nullptr && !ph->is_null()) {
        if (!ph->is_array()) return false;
        for (const auto& p : *ph)
            if (!p.is_string()) return false;
    }
    // Saturates instead of wrapping. With total at UINT64_MAX - 1 and a count of 3 the unsigned
    // sum wraps to 1, which is below total, so the total becomes UINT64_MAX.
    total = total + count < total ? UINT64_MAX : total + count;
    return true;
}

// The checked parts of a sanitize reply, before sanitize_pii turns them into an outcome and binds
// the token.
struct SanitizeReply {
    Value content;
    std::uint64_t findings = 0;
    std::optional<std::string> token;
};

// "content" required; "findings" a list of findings; "restoration_token" a text.
bool read_sanitize_reply(std::string_view text, SanitizeReply& out) {
    auto parsed = parse_json_body(text);
    if (!parsed || !parsed->is_object()) return false;
    Value* content = core::json::member(*parsed, "content");
    if (content == nullptr) return false;
    // Filled locally and moved to `out` at the very end, so a reply rejected halfway leaves `out`
    // as it was, without a partial findings total.
    SanitizeReply reply;
    if (const Value* f = core::json::member(*parsed, "findings"); f != nullptr && !f->is_null()) {
        if (!f->is_array()) return false;
        for (const auto& finding : *f)
            if (!read_finding(finding, reply.findings)) return false;
    }
    if (const Value* t = core::json::member(*parsed, "restoration_token"); t != nullptr && !t->is_null()) {
        // A token of another type fails the reply; dropping it silently would leave placeholders
        // that could not be restored.
        if (!t->is_string()) return false;
        reply.token = t->get<std::string>();
    }
    // `content` points into `parsed`, so it is moved out while `parsed` is still alive.
    reply.content = std::move(*content);
    out = std::move(reply);
    return true;
}

// "content" required; "restored" an unsigned count (read, not used).
bool read_restore_reply(std::string_view text, Value& out) {
    auto parsed = parse_json_body(text);
    if (!parsed || !parsed->is_object()) return false;
    Value* content = core::json::member(*parsed, "content");
    if (content == nullptr) return false;
    std::uint64_t restored = 0;
    // The count is still checked: a wrongly typed one fails the reply, and `out` is not written.
    if (!optional_u64(*parsed, "restored", restored)) return false;
    out = std::move(*content);
    return true;
}

SanitizeOutcome failed_sanitize(const PiiSanitizerConfig& settings, PolicyCounters& counters) {
    // Counted under both failure modes. The blocks counter below goes up under fail_closed alone,
    // so the difference between the two is the number of failures let through.
    PolicyCounters::inc(counters.pii_sanitizer_errors);
    SanitizeOutcome out;
    if (settings.failure_mode == FailureMode::FailClosed) {
        PolicyCounters::inc(counters.pii_sanitizer_blocks);
        out.kind = SanitizeOutcome::Kind::Unavailable;
    }
    return out;
}

// Content over the limit is not sent: a sanitized preview would replace the whole body by
// a piece of it.
SanitizeOutcome oversized_content(const PiiSanitizerConfig& settings, PolicyCounters& counters) {
    // Counted here and not as a sanitizer error or block, since no call was made.
    PolicyCounters::inc(counters.pii_too_large);
    SanitizeOutcome out;
    if (settings.failure_mode == FailureMode::FailClosed) out.kind = SanitizeOutcome::Kind::TooLarge;
    return out;
}

// Shared by the sanitize and restore calls, which differ in url and body but use the same timeout,
// retry setting and credentials.
PolicyCall pii_call(const PiiSanitizerConfig& settings, std::string_view url, std::string_view trace_id,
                    const net::HttpClient* client, std::string body) {
    return make_policy_call(client, url, settings.timeout_ms, core::config::webhook_call_attempts(settings.max_retries),
                            settings.auth, trace_id, std::move(body));
}

std::string restore_request_body(const PiiResponseContext& context, const PiiRestorationHandle& handle,
                                 const Value& body) {
    core::json::TextWriter w;
    w.begin_object();
    // The response side's request_id goes out under the name trace_id, the same value that
    // restore_pii gives to the call itself.
    w.key("trace_id").string(context.request_id);
    serialize_tenant_scope(w, context.tenant);
    w.key("restoration_token").string(handle.token);
    w.key("content").value(body);
    w.end_object();
    return std::move(w).text();
}

// Copies the binding next to the token, so that restore_pii can later compare it with the binding
// of the response being served.
PiiRestorationHandle make_handle(std::string token, const RestorationBinding& binding) {
    return PiiRestorationHandle{std::move(token), binding};
}

// The result points at context.tenant, so it must not outlive the context.
PolicyRequestInfo response_info(const PiiResponseContext& context) {
    return PolicyRequestInfo{&context.tenant, context.model, context.route, context.request_id};
}

// Visible ASCII, spaces and tabs only.
bool header_text_is_plain(std::string_view v) {
    for (char c : v) {
        // char may be signed; the cast gives bytes above 0x7f their values 128 to 255. The UTF-8
        // byte 0xC3 becomes 195, exceeds 0x7e and is refused.
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
    }
    return true;
}

// The warning is a fixed text, so neither the token nor the two bindings reach the log.
void log_binding_mismatch() { core::log_warn(kPiiLogTarget, kBindingMismatch); }

}  // namespace

bool pii_restore_allowed(const PiiSanitizerConfig& settings, std::optional<std::string_view> restore_header) {
    switch (settings.restoration) {
        case PiiRestoration::Never: return false;
        case PiiRestoration::TrustedDownstream: return true;
        case PiiRestoration::CallerAuthorized:
            // An absent header means no restoring, and the text must be plain before its value is
            // compared. The other two modes ignore the header.
            return restore_header && header_text_is_plain(*restore_header) &&
                   core::config::pii_restore_header_value_is_true(*restore_header);
    }
    // Reached just for a value outside the enum, which then counts as not allowed.
    return false;
}

// Restoring alone is enough to activate the leg: with direction Request and restore_allowed true,
// the response still has to be rewritten. A disabled sanitizer overrides both.
bool pii_response_leg_active(const PiiSanitizerConfig& settings, bool restore_allowed) {
    return settings.enabled &&
           (settings.direction == PiiDirection::Response || settings.direction == PiiDirection::Both || restore_allowed);
}

PolicyRefusal pii_unavailable_error() {
    return PolicyRefusal{502, std::string(kUnavailableCode), std::string(kUnavailableMessage), {}};
}
PolicyRefusal pii_too_large_error(std::string_view direction) {
    // Any direction other than "response" gets the 400 form: an oversized request is the caller's
    // to shorten, an oversized answer is not.
    if (direction == "response")
        return PolicyRefusal{502, std::string(kTooLargeCode), std::string(kResponseTooLargeMessage), {}};
    return PolicyRefusal{400, std::string(kTooLargeCode), std::string(kRequestTooLargeMessage), {}};
}
PolicyRefusal pii_streaming_error() {
    return PolicyRefusal{400, "pii_streaming_unsupported", std::string(kStreamingMessage), "stream"};
}

std::string sanitize_request_body(const PiiSanitizerConfig& settings, const PolicyRequestInfo& info,
                                  std::string_view direction, bool reversible, std::string_view content_text) {
    core::json::TextWriter w;
    w.begin_object();
    w.key("direction").string(direction);
    write_request_identity(w, info);
    // An empty list is left out of the record instead of being sent as an empty array.
    if (!settings.entities.empty()) {
        w.key("entities").begin_array();
        for (const auto& e : settings.entities) w.string(e);
        w.end_array();
    }
    w.key("reversible").boolean(reversible);
    // Written without quoting or escaping, so `content_text` must already be one complete JSON
    // value; anything else would break the whole record.
    w.key("content").raw(content_text);
    w.end_object();
    return std::move(w).text();
}

// The parameters are references that the coroutine frame does not copy, so the caller must keep
// them alive until the awaited call has finished.
asio::awaitable<SanitizeOutcome> sanitize_pii(const PiiSanitizerConfig& settings, PolicyCounters& counters,
                                              const PolicyRequestInfo& info, const RestorationBinding& binding,
                                              std::string_view direction, const Value& content, bool reversible,
                                              const net::HttpClient* client) {
    const std::string content_text = core::json::to_text(content);
    // The limit applies to the content's text, not to the surrounding record, and is inclusive:
    // with a limit of 1000, a text of 1000 bytes is sent and one of 1001 is not.
    if (content_text.size() > settings.max_body_bytes) co_return oversized_content(settings, counters);
    const PolicyCall call = pii_call(settings, settings.url, info.trace_id, client,
                                     sanitize_request_body(settings, info, direction, reversible, content_text));
    SanitizeReply reply;
    // The reader writes into `reply` by reference; that holds because `reply` lives in this
    // coroutine's frame until after the await.
    const PolicyReplyReader read = [&reply](std::string_view text) { return read_sanitize_reply(text, reply); };
    const bool ok = co_await call_policy_service(call, read);
    if (!ok) co_return failed_sanitize(settings, counters);
    if (reply.findings != 0) PolicyCounters::add(counters.pii_entities_redacted, reply.findings);
    SanitizeOutcome out;
    out.kind = SanitizeOutcome::Kind::Sanitized;
    out.content = std::move(reply.content);
    out.findings = reply.findings;
    // A token that was not asked for is dropped, so a handle exists only for a reversible call.
    if (reply.token && reversible) out.handle = make_handle(std::move(*reply.token), binding);
    co_return out;
}

asio::awaitable<std::optional<PolicyRefusal>> run_pii_request_leg(const PiiSanitizerConfig& settings,
                                                                  PolicyCounters& counters, const PolicyRequestInfo& info,
                                                                  const RestorationBinding& binding, bool restore_allowed,
                                                                  Value& body, bool& body_changed,
                                                                  std::optional<PiiRestorationHandle>& handle,
                                                                  const net::HttpClient* client) {
    if (!settings.enabled || settings.direction == PiiDirection::Response) co_return std::nullopt;
    // restore_allowed is passed as `reversible`, so a token is requested just when it may be used
    // later.
    auto outcome = co_await sanitize_pii(settings, counters, info, binding, "request", body, restore_allowed, client);
    if (outcome.kind == SanitizeOutcome::Kind::Unavailable) co_return pii_unavailable_error();
    if (outcome.kind == SanitizeOutcome::Kind::TooLarge) co_return pii_too_large_error("request");
    // A Passthrough outcome skips this block and leaves body, body_changed and handle as they
    // were.
    if (outcome.kind == SanitizeOutcome::Kind::Sanitized) {
        // Compared before the move below empties outcome.content. The flag is set but never
        // cleared here, so a change noted by an earlier stage survives.
        if (outcome.findings != 0 || outcome.content != body) body_changed = true;
        body = std::move(outcome.content);
        // Also overwrites an older handle with nothing when the service gave no token.
        handle = std::move(outcome.handle);
    }
    co_return std::nullopt;
}

std::optional<PolicyRefusal> check_pii_streaming(const PiiSanitizerConfig& settings, bool restore_allowed, bool stream,
                                                 PolicyCounters& counters) {
    if (!stream || !pii_response_leg_active(settings, restore_allowed)) return std::nullopt;
    if (settings.streaming != core::config::StreamingPostCallMode::Reject) return std::nullopt;
    PolicyCounters::inc(counters.pii_stream_rejections);
    return pii_streaming_error();
}

asio::awaitable<void> restore_pii(const PiiResponseContext& context, const PiiRestorationHandle& handle,
                                  Value& body) {
    // Compared before the call is built, so a token with a foreign binding is not sent out. All
    // four binding fields must match, including those that are empty.
    if (!(handle.binding == context.binding)) {
        PolicyCounters::inc(context.counters->pii_restore_errors);
        log_binding_mismatch();
        co_return;
    }
    const PolicyCall call = pii_call(context.settings, context.settings.restore_url, context.request_id, context.client,
                                     restore_request_body(context, handle, body));
    // Received into a separate value, so that `body` stays whole if the call fails.
    Value restored;
    const PolicyReplyReader read = [&restored](std::string_view text) { return read_restore_reply(text, restored); };
    const bool ok = co_await call_policy_service(call, read);
    if (!ok) {
        PolicyCounters::inc(context.counters->pii_restore_errors);
        co_return;
    }
    PolicyCounters::inc(context.counters->pii_restorations);
    body = std::move(restored);
}

asio::awaitable<PiiResponseResult> apply_pii_response_leg(std::string body, const PiiResponseContext& context) {
    PiiResponseResult out;
    // `body` is kept beside the parsed value, so that text which is not JSON can be delivered byte
    // for byte.
    auto parsed = parse_json_body(body);
    if (!parsed) {
        out.body = std::move(body);
        co_return out;
    }
    const auto& settings = context.settings;
    // Sanitizing precedes restoring. In the other order the restored values would be sent to the
    // sanitizer and could be replaced again, this time with no token, as the call below is not
    // reversible.
    if (settings.enabled && (settings.direction == PiiDirection::Response || settings.direction == PiiDirection::Both)) {
        const PolicyRequestInfo info = response_info(context);
        auto outcome =
            co_await sanitize_pii(settings, *context.counters, info, context.binding, "response", *parsed, false, context.client);
        // Under fail_closed refused rather than delivered unsanitized.
        if (outcome.kind == SanitizeOutcome::Kind::Unavailable) {
            out.refusal = pii_unavailable_error();
            co_return out;
        }
        if (outcome.kind == SanitizeOutcome::Kind::TooLarge) {
            out.refusal = pii_too_large_error("response");
            co_return out;
        }
        if (outcome.kind == SanitizeOutcome::Kind::Sanitized) *parsed = std::move(outcome.content);
    }
    // A failed restore delivers the body with its placeholders: failure_mode does not apply.
    if (context.restore_allowed && context.handle) co_await restore_pii(context, *context.handle, *parsed);
    // The text is written anew even when neither step changed anything, so its spacing and length
    // can differ from the body received.
    out.body = core::json::to_text(*parsed);
    co_return out;
}

}  // namespace zarvex::gateway::policy
