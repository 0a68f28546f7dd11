/*
 * Builds the shared JSON parts of policy requests and posts them with a time limit and retries. A
 * caller packs its settings and body into a PolicyCall; call_policy_service then runs one_attempt
 * until the reader accepts a reply or the attempts run out. Each attempt resolves its
 * authentication afresh, races the HTTP exchange against a timer and hands a complete body to the
 * reader. Failures of all kinds come back as false, so callers learn that a call failed but not
 * why.
 */
#include "gateway/policy/policy_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>

#include "core/env.hpp"
#include "core/text/whitespace.hpp"

namespace zarvex::gateway::policy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Completion errors arrive as values in a tuple instead of being thrown, so a timer that ends with
// an error does not raise an exception.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// A timeout beyond a day is taken as a day (the timer cannot hold any 64-bit count).
constexpr std::uint64_t kMaxAttemptMs = 24ull * 60 * 60 * 1000;

std::optional<std::string> non_empty(std::string_view id) {
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

void write_optional_member(core::json::TextWriter& w, std::string_view name, const std::optional<std::string>& v) {
    if (!v) return;
    w.key(name);
    w.string(*v);
}

// The cast matters where char is signed: byte 0xC3 would be -61 and fail the test against 32,
// while as unsigned it is 195 and passes. Bytes from 128 up are accepted.
bool header_value_byte_ok(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b != 127);
}

// The exchange of one attempt: the body of a 2xx reply, read whole; none on any failure
// (the body of another status is not read).
asio::awaitable<std::optional<std::string>> exchange(const net::HttpClient* client, net::HttpRequest request) {
    auto reply = co_await client->request(std::move(request));
    if (!reply) co_return std::nullopt;
    const unsigned status = reply->status();
    if (status < 200 || status > 299) co_return std::nullopt;
    auto body = co_await reply->read_all(kMaxPolicyReplyBytes);
    if (!body) co_return std::nullopt;
    co_return std::move(*body);
}

asio::awaitable<bool> one_attempt(const PolicyCall& call, const PolicyReplyReader& read) {
    if (call.client == nullptr) co_return false;
    net::HttpRequest request;
    if (call.auth != nullptr) {
        // Looked up inside the attempt, so a retry sees the variable's current value. An unusable
        // value ends the attempt before anything is sent.
        AttemptAuth auth = attempt_auth_header(*call.auth);
        if (auth.unusable) co_return false;
        if (auth.header) request.headers.emplace_back(std::move(auth.header->name), std::move(auth.header->value));
    }
    request.method = "POST";
    request.url = std::string(core::text::trim(call.url));
    request.headers.emplace_back("content-type", "application/json");
    request.headers.emplace_back("X-Zarvex-Trace-Id", std::string(call.trace_id));
    // The attempts share one immutable string; the request is rebuilt and moved away each time,
    // but the body text is not copied.
    request.body = call.body;
    // The cap is applied before the cast, so a count too large for a signed 64-bit value cannot
    // turn negative. For example, 200000000 ms becomes 86400000.
    const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(call.timeout_ms, kMaxAttemptMs)));
    request.response_head_timeout = limit;

    asio::steady_timer deadline(co_await asio::this_coro::executor);
    deadline.expires_after(limit);
    std::optional<std::string> body;
    try {
        // The side that finishes first cancels the other; index 0 is the exchange and 1 the timer.
        // An exchange that fails with an empty result also finishes the race, so a bad status does
        // not wait for the deadline.
        auto raced = co_await (exchange(call.client, std::move(request)) || deadline.async_wait(kAsTuple));
        if (raced.index() != 0) co_return false;
        body = std::move(std::get<0>(raced));
    } catch (const std::exception&) {
        co_return false;
    }
    if (!body) co_return false;
    // The race is over here, so the time limit does not cover the reader's own work.
    co_return read(*body);
}

}  // namespace

TenantScope build_tenant_scope(std::string_view org, std::string_view team, std::string_view project,
                               std::string_view key) {
    return TenantScope{non_empty(org), non_empty(team), non_empty(project), non_empty(key)};
}

void serialize_tenant_scope(core::json::TextWriter& w, const TenantScope& tenant) {
    w.key("tenant");
    w.begin_object();
    write_optional_member(w, "org", tenant.org);
    write_optional_member(w, "team", tenant.team);
    write_optional_member(w, "project", tenant.project);
    write_optional_member(w, "key", tenant.key);
    w.end_object();
}

void write_policy_content(core::json::TextWriter& w, const core::config::ContentPreview& preview) {
    if (preview.truncated) {
        w.key("truncated");
        w.boolean(true);
    }
    w.key("content");
    w.value(preview.content());
}

// The tenant pointer is dereferenced unchecked although it defaults to null, so callers must set
// it, to an empty scope if no key was resolved.
void write_request_identity(core::json::TextWriter& w, const PolicyRequestInfo& info) {
    w.key("model").string(info.model);
    w.key("route").string(info.route);
    w.key("trace_id").string(info.trace_id);
    serialize_tenant_scope(w, *info.tenant);
}

net::HttpClientOptions policy_client_options() {
    net::HttpClientOptions options;
    // Marks the secret's header as sensitive for the client's redirect handling, which could not
    // know this custom name by itself.
    options.redirects.extra_sensitive_headers.emplace_back(core::config::kGuardrailSecretHeader);
    return options;
}

// The enumerator's value indexes both arrays, so a new service needs both enlarged. A create that
// returns an error still completes its once flag: the build is not tried again and the service
// keeps a null client. The returned pointer refers to static storage and is shared by concurrent
// requests.
const net::HttpClient* policy_client(PolicyService service) {
    static std::array<std::once_flag, 3> once;
    static std::array<std::optional<net::HttpClient>, 3> clients;
    const auto i = static_cast<std::size_t>(service);
    std::call_once(once[i], [i] {
        auto built = net::HttpClient::create(policy_client_options());
        if (built) clients[i] = std::move(*built);
    });
    return clients[i] ? &*clients[i] : nullptr;
}

// Only the body is owned by the result. The url, trace id and authentication are kept as views or
// a pointer, so their sources must outlive the awaited call; a temporary passed as auth would
// dangle.
PolicyCall make_policy_call(const net::HttpClient* client, std::string_view url, std::uint64_t timeout_ms,
                           std::uint32_t attempts, const std::optional<core::config::WebhookAuth>& auth,
                           std::string_view trace_id, std::string body) {
    PolicyCall call;
    call.client = client;
    call.url = url;
    call.timeout_ms = timeout_ms;
    call.attempts = attempts;
    call.auth = &auth;
    call.trace_id = trace_id;
    call.body = std::make_shared<const std::string>(std::move(body));
    return call;
}

AttemptAuth attempt_auth_header(const std::optional<core::config::WebhookAuth>& auth) {
    AttemptAuth out;
    if (!auth) return out;
    auto value = core::env_var(auth->env_name());
    if (!value) return out;
    if (!std::all_of(value->begin(), value->end(), header_value_byte_ok)) {
        out.unusable = true;
        return out;
    }
    // The lookup ignores the name and returns the value just checked, so the header is built from
    // the same bytes that passed the test, even if the environment changes in between.
    const core::EnvLookup known = [&value](std::string_view) { return value; };
    out.header = core::config::webhook_auth_header(*auth, known);
    return out;
}

// With zero attempts nothing is sent and the result is false. The reader may run more than once,
// since a reply it rejects leads to the next attempt.
asio::awaitable<bool> call_policy_service(const PolicyCall& call, const PolicyReplyReader& read) {
    for (std::uint32_t i = 0; i < call.attempts; ++i) {
        const bool ok = co_await one_attempt(call, read);
        if (ok) co_return true;
    }
    co_return false;
}

asio::awaitable<std::optional<core::config::WebhookDecision>> call_for_decision(const PolicyCall& call) {
    std::optional<core::config::WebhookDecision> decision;
    // Captures a local of this coroutine by reference, which is sound because the call is awaited
    // before the frame ends.
    const PolicyReplyReader read = [&decision](std::string_view body) {
        auto parsed = core::config::parse_webhook_decision(body);
        decision = parsed ? std::move(*parsed) : core::config::WebhookDecision::allow();
        return true;
    };
    const bool ok = co_await call_policy_service(call, read);
    if (!ok) co_return std::nullopt;
    co_return decision;
}

}  // namespace zarvex::gateway::policy
