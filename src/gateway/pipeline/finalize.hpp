#pragma once
// The last step of a pipeline: the upstream reply the attempt loop accepted becomes the
// client's response. An event stream is relayed chunk by chunk (re-framed by a
// `TranslatingStream` when the client speaks another dialect); a whole reply in the
// client's own dialect with no response-side content step passes through unbuffered;
// anything else is read whole, translated and given to output guardrails, post_response
// plugins and PII restoration. The end-of-response observer accounts for the request.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/edge/api_error.hpp"
#include "gateway/pipeline/body_observer.hpp"
#include "gateway/policy/guardrails.hpp"
#include "gateway/policy/plugins.hpp"
#include "gateway/policy/policy_refusal.hpp"
#include "gateway/policy/policy_service.hpp"
#include "net/http/response.hpp"
#include "net/http_client/http_client.hpp"
#include "proxy/translation/protocol.hpp"
#include "telemetry/span.hpp"

namespace zarvex::gateway::pipeline {

// The post_response plugins of one request.
struct PostResponsePluginCall {
    policy::PluginInstances instances;
    std::string model;
    std::string route;
    std::string trace_id;  // the request's trace id, not its request id
    policy::TenantScope tenant;
    policy::PolicyCounters* counters = nullptr;
};

// The response side of PII sanitization: gives the body to deliver (restored, or the one
// it was given when the service fails or refuses).
class PiiRestoreStep {
public:
    virtual ~PiiRestoreStep() = default;
    virtual boost::asio::awaitable<std::string> restore(std::string body) = 0;
    // Set by `restore` when the answer must be refused rather than delivered unprocessed
    // (its response-side sanitize failed or was too large under fail_closed); none by default.
    virtual const std::optional<policy::PolicyRefusal>& refusal() const;
};

struct FinalizeInputs {
    FinalizeInputs() = default;
    explicit FinalizeInputs(std::unique_ptr<ObservedRequest> request) : observed(std::move(request)) {}

    proxy::translation::ProtocolRoute protocol;
    // The upstream "content-type" as the attempt read it (`AttemptOutcome::content_type`);
    // none sends "application/json".
    std::optional<std::string_view> content_type;
    // The reply is an event stream (its content type says so), whatever the request asked.
    bool stream = false;
    // `observed->stream` is set from `stream`. On the heap, so that it is handed to the
    // response body without moving the row field by field.
    std::unique_ptr<ObservedRequest> observed{new ObservedRequest};  // default-initialized, not zeroed
    telemetry::Span span;
    std::optional<BodyTap> response_recorder;
    const policy::OutputContext* output_guardrails = nullptr;
    std::optional<PostResponsePluginCall> plugin_call;
    PiiRestoreStep* pii_restore = nullptr;
};

// A whole answer (a whole buffered event stream with `event_stream`) in the client's
// dialect. None for a 2xx answer that the route converts but whose body is not JSON: passed
// on as it came, it would reach the client as a success in a dialect it does not speak.
std::optional<std::string> answer_in_client_dialect(const proxy::translation::ProtocolRoute& route, unsigned status,
                                                    std::string body, bool event_stream);

// Takes the parts of `in` it delivers; `in` must outlive the call.
boost::asio::awaitable<net::http::Response> finalize_response(net::HttpResponse upstream, FinalizeInputs& in);
// The same at once for a reply that needs no read of its body (a stream, or a reply passed
// through as it comes), made in `out`, and true: `upstream` is then taken. False, with nothing
// taken and `out` untouched, otherwise.
bool finalize_unbuffered(net::HttpResponse& upstream, FinalizeInputs& in, std::optional<net::http::Response>& out);

// A refusal made after the provider answered: the answer it billed (`billed_body`, in the
// client's dialect) is still accounted for, so its spend and tokens are charged and the
// request's row is written with the refusal's status; the client gets the refusal.
net::http::Response refuse_billed_answer(edge::ApiError error, std::string billed_body, ObservedRequest observed);

// The output guardrails over a whole answer: a redaction replaces `body`; a withholding
// rule gives its 403 refusal, made by `refuse_billed_answer` (`body` and `observed` are
// then taken). None when the answer may go on.
// PII restoration over a whole answer: `body` becomes the body to deliver, or, when the
// step refuses, the refusal is answered by `refuse_billed_answer` (`body` and `observed`
// are then taken).
boost::asio::awaitable<std::optional<net::http::Response>> restore_pii_or_refuse(PiiRestoreStep& step,
                                                                                 std::string& body,
                                                                                 ObservedRequest& observed);

std::optional<net::http::Response> withhold_by_output_rules(const policy::OutputContext& rules, std::string& body,
                                                            ObservedRequest& observed);

}  // namespace zarvex::gateway::pipeline
