/*
 * Holds the table that ties each method and path to its entry, and the thin handlers behind many
 * of those rows. Request endpoints go through serve_body_request, which calls the pipeline at once
 * when the body is already there and otherwise leaves the waiting to read_then_serve. The
 * stored-response handlers share serve_lifecycle and differ only in the operation they pass. The
 * telemetry context travels as a pointer attached to the request, so its owner must keep it alive
 * until handling ends.
 */
#include "gateway/handlers/routes.hpp"

#include <array>
#include <string>
#include <utility>
#include <variant>

#include "gateway/api_doc/docs_routes.hpp"
#include "gateway/auth/credentials.hpp"
#include "gateway/edge/api_error.hpp"
#include "gateway/handlers/models_list.hpp"
#include "gateway/lifecycle/lifecycle_forwarding.hpp"
#include "gateway/mcp/mcp_proxy.hpp"
#include "gateway/pipeline/json_request.hpp"
#include "gateway/pipeline/refusal_errors.hpp"
#include "gateway/realtime/admission.hpp"
#include "net/async/ready.hpp"
#include "telemetry/span.hpp"

namespace zarvex::gateway::handlers {

namespace http = net::http;
namespace asio = boost::asio;

namespace {

using Verb = http::Verb;

// The count in the type has to match the table: one row too many does not compile, while a count
// set too high leaves trailing rows with an empty path and a null entry. The signature of the
// named function picks the variant's alternative: the two proxy_ functions are pipeline entries,
// the serve_ handlers take the request itself. The {response_id} in a path must keep that name,
// because serve_lifecycle looks it up.
constexpr std::array<RouteRow, 30> kRoutes = {{
    {Verb::get, "/healthz", &serve_healthz},
    {Verb::get, "/readyz", &serve_readyz},
    {Verb::get, "/v1/models", &serve_models},
    {Verb::post, "/v1/chat/completions", &pipeline::proxy_json_request},
    {Verb::post, "/v1/completions", &pipeline::proxy_json_request},
    {Verb::post, "/v1/responses", &pipeline::proxy_json_request},
    {Verb::post, "/v1/messages", &pipeline::proxy_json_request},
    {Verb::post, "/v1/embeddings", &pipeline::proxy_json_request},
    {Verb::post, "/v1/rerank", &pipeline::proxy_json_request},
    {Verb::post, "/v1/images/generations", &pipeline::proxy_json_request},
    {Verb::post, "/v1/audio/speech", &pipeline::proxy_json_request},
    {Verb::post, "/v1/audio/transcriptions", &pipeline::proxy_multipart_request},
    {Verb::post, "/v1/audio/translations", &pipeline::proxy_multipart_request},
    {Verb::get, "/v1/responses/{response_id}", &serve_retrieve_response},
    {Verb::delete_, "/v1/responses/{response_id}", &serve_delete_response},
    {Verb::post, "/v1/responses/{response_id}/cancel", &serve_cancel_response},
    {Verb::get, "/v1/responses/{response_id}/input_items", &serve_response_input_items},
    {Verb::post, "/v1/responses/{response_id}/compact", &serve_unsupported_lifecycle},
    {Verb::get, "/v1/responses/{response_id}/input_tokens", &serve_unsupported_lifecycle},
    {Verb::get, "/v1/realtime", &realtime::handle_realtime_upgrade},
    {Verb::get, "/mcp/{server}", &mcp::handle_mcp_base},
    {Verb::post, "/mcp/{server}", &mcp::handle_mcp_base},
    {Verb::delete_, "/mcp/{server}", &mcp::handle_mcp_base},
    {Verb::get, "/mcp/{server}/{*path}", &mcp::handle_mcp_path},
    {Verb::post, "/mcp/{server}/{*path}", &mcp::handle_mcp_path},
    {Verb::delete_, "/mcp/{server}/{*path}", &mcp::handle_mcp_path},
    {Verb::get, "/", &api_doc::serve_index},
    {Verb::get, "/openapi.json", &api_doc::serve_openapi_json},
    {Verb::get, "/docs", &api_doc::serve_docs_page},
    {Verb::get, "/docs/scalar.js", &api_doc::serve_docs_script},
}};

// Reads the whole body, then hands the request to `pipeline`. A body that cannot be read
// (too long, broken off) is answered by the reader's refusal: nothing is authenticated or
// counted for it.
asio::awaitable<http::Response> read_then_serve(const state::GatewayState& state, http::Request& req,
                                                std::string_view endpoint_path, PipelineEntry pipeline,
                                                telemetry::RequestContext* context) {
    // body stays in this frame until the pipeline has finished, so what its bytes refer to
    // outlasts the pipeline's suspensions.
    http::BodyResult body = co_await req.read_body();
    if (!body) co_return http::body_error_response(body.error());
    // The call is made outside the awaited expression, so no temporary lives inside it.
    auto pending = pipeline(state, req.headers(), body.bytes(), endpoint_path, context);
    http::Response resp = co_await std::move(pending);
    co_return resp;
}

asio::awaitable<http::Response> serve_lifecycle(const state::GatewayState& state, http::Request& req,
                                                responses::ResponseLifecycleOp op) {
    // Headers, id and target are copied because forward_response_lifecycle takes them by value and
    // keeps them in its own frame. A missing path parameter would give an empty id.
    http::Fields headers = req.headers();
    std::string response_id(req.param("response_id").value_or(""));
    std::string uri(req.target());
    auto* context = request_context(req);
    auto pending = lifecycle::forward_response_lifecycle(state, std::move(headers), std::move(response_id),
                                                         std::move(uri), op, context);
    http::Response resp = co_await std::move(pending);
    co_return resp;
}

}  // namespace

// The table has static storage, so the span stays valid for the whole run of the program.
std::span<const RouteRow> gateway_routes() { return kRoutes; }

// Stores the address alone. request_context asks for the same pointer type, and the two have to
// match.
void attach_request_context(http::Request& req, telemetry::RequestContext* context) { req.set_extension(context); }

telemetry::RequestContext* request_context(http::Request& req) {
    // There are two levels: held is null when nothing was attached, and *held is null when a null
    // context was attached. Callers see null in both cases.
    telemetry::RequestContext* const* held = req.extension<telemetry::RequestContext*>();
    return held ? *held : nullptr;
}

// Not a coroutine itself when the body came with the head (the usual case for a small one):
// it is taken at once and the pipeline's own frame is what the caller awaits.
asio::awaitable<http::Response> serve_body_request(const state::GatewayState& state, http::Request& req,
                                                   std::string_view endpoint_path, PipelineEntry pipeline,
                                                   telemetry::RequestContext* context) {
    // There are three outcomes: no value means the body has yet to be read, an error is answered
    // at once, and bytes go straight to the pipeline. The error response is wrapped as a ready
    // awaitable because this function is no coroutine and cannot co_return.
    std::optional<http::BodyResult> now = req.read_body_now();
    if (!now) return read_then_serve(state, req, endpoint_path, pipeline, context);
    if (!*now) return net::ready(http::body_error_response(now->error()));
    // The request's header map is lent, not moved: it outlives the pipeline, and the
    // connection reads the next head into it, its storage kept.
    return pipeline(state, req.headers(), now->bytes(), endpoint_path, context);
}

asio::awaitable<http::Response> serve_healthz(const state::GatewayState&, http::Request&) {
    co_return http::Response::text(http::Status::ok, "ok");
}

asio::awaitable<http::Response> serve_readyz(const state::GatewayState& state, http::Request&) {
    // Loaded anew on each probe. Acquire order makes whatever was written before a release store
    // of the flag visible here.
    if (state.draining->load(std::memory_order_acquire))
        co_return http::Response::text(http::Status::service_unavailable, "draining");
    co_return http::Response::text(http::Status::ok, "ok");
}

asio::awaitable<http::Response> serve_models(const state::GatewayState& state, http::Request& req) {
    // list_models runs to its end without suspending; the coroutine is there to fit the
    // StateHandler signature.
    co_return list_models(state, req.headers());
}

asio::awaitable<http::Response> serve_retrieve_response(const state::GatewayState& state, http::Request& req) {
    // Returns the awaitable of serve_lifecycle directly, with no frame of its own. That coroutine
    // starts only when awaited, so req and state have to live until it completes.
    return serve_lifecycle(state, req, responses::ResponseLifecycleOp::retrieve);
}
asio::awaitable<http::Response> serve_delete_response(const state::GatewayState& state, http::Request& req) {
    return serve_lifecycle(state, req, responses::ResponseLifecycleOp::delete_);
}
asio::awaitable<http::Response> serve_cancel_response(const state::GatewayState& state, http::Request& req) {
    return serve_lifecycle(state, req, responses::ResponseLifecycleOp::cancel);
}
asio::awaitable<http::Response> serve_response_input_items(const state::GatewayState& state, http::Request& req) {
    return serve_lifecycle(state, req, responses::ResponseLifecycleOp::input_items);
}

asio::awaitable<http::Response> serve_unsupported_lifecycle(const state::GatewayState& state, http::Request& req) {
    // Counted before the credentials are resolved, so refused callers are in the total too.
    state.metrics->inc(metrics::Counter::requests_total);
    const std::shared_ptr<const runtime::CompiledRuntime> runtime = state.current_runtime();
    const auth::Credentials caller = auth::resolve_credentials(runtime, req.headers(), state.managed, state.metrics.get());
    // A refused caller gets the credential error; only an accepted one learns that the operation
    // is unsupported.
    if (const auto* refusal = std::get_if<auth::AccessRefusal>(&caller))
        co_return edge::render_api_error(pipeline::to_api_error(*refusal));
    co_return edge::render_api_error(edge::ApiError{
        "response lifecycle operations are not supported; Zarvex does not route model-less response identifiers",
        std::string("response_lifecycle_unsupported"), std::nullopt, 501});
}

}  // namespace zarvex::gateway::handlers
