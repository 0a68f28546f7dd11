/*
 * Turns an accepted upstream reply into the client's response along one of two paths.
 * `finalize_unbuffered` takes streams and untouched same-dialect replies and nests the body
 * streams without reading them. `finalize_response` tries that first, and otherwise reads the
 * whole body and passes it through translation, guardrails, plugins and PII restoration, each
 * working on what the step before left. A refusal on the buffered path ends in
 * `refuse_billed_answer`, which takes the observed request, so the caller must return at once.
 */
#include "gateway/pipeline/finalize.hpp"

#include <exception>
#include <utility>

#include "gateway/edge/api_error.hpp"
#include "gateway/edge/headers.hpp"
#include "gateway/edge/routing_headers.hpp"
#include "gateway/pipeline/client_response.hpp"
#include "gateway/pipeline/refusal_errors.hpp"
#include "net/http_client/response_stream.hpp"
#include "proxy/send/upstream_send.hpp"
#include "proxy/translation/response.hpp"
#include "proxy/translation/stream_translator.hpp"

namespace zarvex::gateway::pipeline {
namespace asio = boost::asio;

// The row gets the refusal's status and message before the observer takes it. With a 403 refusal
// of a 200 answer, the row says 403 while the observer still reads the provider's body. The
// message is copied, since `error` is rendered afterwards.
net::http::Response refuse_billed_answer(edge::ApiError error, std::string billed_body, ObservedRequest observed) {
    observed.row.status = error.status;
    observed.row.error = error.message;
    {
        // Relayed nowhere: draining the body runs the observer, which charges and records.
        auto body = wrap_response_body(whole_body_stream(std::move(billed_body)), std::move(observed));
        // Ends when no item is left or at the first item that is not data.
        while (auto item = body->try_next()) {
            if (item->kind != net::http::StreamItem::Kind::Data) break;
        }
    }
    return edge::render_api_error(std::move(error));
}

// The result is a reference, so the empty value is a static that outlives the call; steps that
// don't override this share it.
const std::optional<policy::PolicyRefusal>& PiiRestoreStep::refusal() const {
    static const std::optional<policy::PolicyRefusal> none;
    return none;
}

asio::awaitable<std::optional<net::http::Response>> restore_pii_or_refuse(PiiRestoreStep& step, std::string& body,
                                                                          ObservedRequest& observed) {
    std::string restored = co_await step.restore(std::move(body));
    body = std::move(restored);
    // Read only after `restore` has finished, because that call is what sets it. On a refusal, the
    // body that `restore` gave back is the one accounted for.
    const std::optional<policy::PolicyRefusal>& refused = step.refusal();
    if (!refused) co_return std::nullopt;
    co_return refuse_billed_answer(to_api_error(*refused), std::move(body), std::move(observed));
}

// Only a redaction uses `scanned.body`. A withheld answer is billed with its original text, and
// any other result leaves `body` as it was.
std::optional<net::http::Response> withhold_by_output_rules(const policy::OutputContext& rules, std::string& body,
                                                            ObservedRequest& observed) {
    policy::OutputScanResult scanned = policy::apply_output_guardrails(rules, body);
    if (scanned.kind == policy::OutputScanResult::Kind::Withheld) {
        edge::ApiError withheld = edge::api_errors::response_withheld_by_guardrail(scanned.rule);
        return refuse_billed_answer(std::move(withheld), std::move(body), std::move(observed));
    }
    if (scanned.kind == policy::OutputScanResult::Kind::Redacted) body = std::move(scanned.body);
    return std::nullopt;
}

namespace {

bool is_2xx(unsigned status) { return status >= 200 && status <= 299; }

std::string_view client_content_type(const FinalizeInputs& in) { return in.content_type.value_or("application/json"); }

}  // namespace

std::optional<std::string> answer_in_client_dialect(const proxy::translation::ProtocolRoute& route, unsigned status,
                                                    std::string body, bool event_stream) {
    if (auto converted = proxy::translation::translated_response_body(route, body, event_stream))
        return std::move(*converted);
    // Nothing converted although the pair has a converter: the body is not JSON.
    const bool converts = route.client != route.upstream && proxy::translation::find_translator(route.client, route.upstream);
    // On a converting route, a 200 answer holding an HTML page gives none, while a 500 with the
    // same page is passed on unchanged, so the client still sees the provider's error text.
    if (converts && !event_stream && is_2xx(status)) return std::nullopt;
    return body;
}

namespace {

// A streamed response made where it is kept: `emplace` given this makes the optional's own
// value from what `Response::stream` returns, with no response in between to move from.
struct StreamedResponse {
    net::http::Status status;
    // A reference, so that the const conversion below can move the stream out; it is good for one
    // conversion.
    std::unique_ptr<net::http::BodyStream>& body;
    std::optional<std::uint64_t> length;
    operator net::http::Response() const { return net::http::Response::stream(status, std::move(body), length); }
};

// Made in `out`. `content_type` views the upstream head, which the body keeps.
void unbuffered_response(net::HttpResponse&& upstream, FinalizeInputs& in, unsigned status,
                         std::string_view content_type, std::optional<net::http::Response>& out) {
    try {
        // An answer relayed as it came keeps its length; a translated one, or one relayed
        // without its usage chunk, is framed anew.
        const bool translated = in.stream && in.protocol.client != in.protocol.upstream;
        const bool reframed = translated || in.observed->hide_usage_chunk;
        // Read before `upstream` is moved into the body stream. An untouched 900-byte reply with a
        // known length declares 900; a reframed one declares none.
        const std::optional<std::uint64_t> length = reframed ? std::nullopt : upstream.body_length();
        std::unique_ptr<net::http::BodyStream> body = net::response_body_stream(std::move(upstream));
        proxy::translation::TranslatingStream* translating = nullptr;
        if (translated) {
            // Wrapped inside the observer, which therefore sees frames already in the client's
            // dialect.
            auto stream = std::make_unique<proxy::translation::TranslatingStream>(std::move(body), in.protocol);
            // A plain pointer kept for the usage hookup below; the object itself ends up owned by
            // `wrapped`.
            translating = stream.get();
            body = std::move(stream);
        }
        // Views of the row, which the wrapper keeps where it is.
        const edge::RoutingHeaders routing = edge::routing_headers_from_row(in.observed->row);
        auto wrapped = wrap_response_body(std::move(body), std::move(in.observed));
        wrapped->set_span(std::move(in.span));
        if (in.response_recorder) wrapped->set_body_tap(std::move(*in.response_recorder));
        // Its usage alone read at the end, a translated stream's is read from the frames
        // that may report any, which the translation keeps: no capture of every frame.
        if (translating && wrapped->reads_usage_alone()) wrapped->read_usage_from(translating->keep_usage_events());
        // `StreamedResponse` binds a reference to a pointer of the base type, so the wrapper is
        // first moved into a variable of that type.
        std::unique_ptr<net::http::BodyStream> stream = std::move(wrapped);
        net::http::Response& response =
            out.emplace(StreamedResponse{static_cast<net::http::Status>(status), stream, length});
        // The map is new: the headers are added, not set.
        edge::add_content_type_and_routing_headers(content_type, routing, response.headers());
    } catch (const std::exception&) {
        // Replaces whatever `out` holds, including a response already made when adding the headers
        // threw.
        out.emplace(edge::render_api_error(edge::api_errors::failed_to_build_response()));
    }
}

}  // namespace

bool finalize_unbuffered(net::HttpResponse& upstream, FinalizeInputs& in, std::optional<net::http::Response>& out) {
    const bool same_dialect = in.protocol.client == in.protocol.upstream;
    // Each content step needs the whole body, so any one of them being set rules out passing a
    // plain reply through.
    const bool pass_through = !in.stream && same_dialect && !in.output_guardrails && !in.plugin_call && !in.pii_restore;
    // Returns before anything is moved or written, so the caller can go on with `upstream` and
    // `in` intact.
    if (!in.stream && !pass_through) return false;
    const unsigned status = edge::client_status(upstream.status());
    const std::string_view content_type = client_content_type(in);
    // Set now, because `unbuffered_response` moves `observed` into the body wrapper.
    in.observed->stream = in.stream;
    in.observed->row.status = static_cast<std::uint16_t>(status);
    unbuffered_response(std::move(upstream), in, status, content_type, out);
    return true;
}

// Guardrails, plugins and PII restoration run only on a 2xx status; any other reply skips them and
// is delivered after the translation step. Restoration comes last, so guardrails and plugins work
// on the text before it is restored.
asio::awaitable<net::http::Response> finalize_response(net::HttpResponse upstream, FinalizeInputs& in) {
    std::optional<net::http::Response> now;
    if (finalize_unbuffered(upstream, in, now)) co_return std::move(*now);
    const unsigned status = edge::client_status(upstream.status());
    // An owned copy, held across the awaits below.
    const std::string content_type(client_content_type(in));
    in.observed->stream = in.stream;
    in.observed->row.status = static_cast<std::uint16_t>(status);

    auto read = co_await proxy::read_upstream_body(upstream, SIZE_MAX);
    if (!read) {
        // No complete body exists after a failed read, so an empty one is drained, just to have
        // the request recorded with the error.
        edge::ApiError failed = edge::api_errors::upstream_read_failed(read.error().display());
        co_return refuse_billed_answer(std::move(failed), std::string(), std::move(*in.observed));
    }
    // Never an event stream here: `finalize_unbuffered` has already taken those.
    auto translated = answer_in_client_dialect(in.protocol, status, std::move(*read), false);
    if (!translated) {
        co_return refuse_billed_answer(edge::api_errors::upstream_answer_not_json(), std::string(),
                                       std::move(*in.observed));
    }
    std::string body = std::move(*translated);

    if (in.output_guardrails && is_2xx(status)) {
        auto withheld = withhold_by_output_rules(*in.output_guardrails, body, *in.observed);
        if (withheld) co_return std::move(*withheld);
    }

    // `counters` is dereferenced for the call, so a null one skips the plugins, as an empty list
    // does.
    if (in.plugin_call && is_2xx(status) && !in.plugin_call->instances.empty() && in.plugin_call->counters) {
        const PostResponsePluginCall& call = *in.plugin_call;
        policy::PolicyRequestInfo info;
        // Points into `in.plugin_call`, which must stay in place until the plugins have finished.
        info.tenant = &call.tenant;
        info.model = call.model;
        info.route = call.route;
        info.trace_id = call.trace_id;
        // The plugins take `body` by move, so a copy is kept first: if they refuse, the provider's
        // answer as it stood before them is what gets billed.
        std::string billed = body;
        policy::ResponsePluginsResult plugged =
            co_await policy::run_response_plugins(call.instances, info, *call.counters, std::move(body));
        if (plugged.refusal) {
            edge::ApiError blocked = to_api_error(std::move(*plugged.refusal));
            co_return refuse_billed_answer(std::move(blocked), std::move(billed), std::move(*in.observed));
        }
        body = std::move(plugged.body);
    }

    if (in.pii_restore && is_2xx(status)) {
        // Moves from `observed` only when it refuses; otherwise the row is still whole for the
        // response below.
        auto refused = co_await restore_pii_or_refuse(*in.pii_restore, body, *in.observed);
        if (refused) co_return std::move(*refused);
    }

    co_return build_client_response(std::move(body), status, content_type, std::move(*in.observed),
                                    std::move(in.response_recorder), std::move(in.span));
}

}  // namespace zarvex::gateway::pipeline
