// The audio uploads ("/v1/audio/transcriptions", "/v1/audio/translations"): a
// multipart/form-data body of which only the fields "model" and "response_format" are read.
// Admission, route resolution with the key's route and provider access, the attempt loop
// and finalization are the JSON pipeline's own steps; the body goes to the provider byte
// for byte with the client's Content-Type and its answer comes back untranslated. No
// content policy, cache, plugin, complexity tier or variant applies.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gateway/auth/access.hpp"
#include "gateway/edge/api_error.hpp"
#include "gateway/edge/headers.hpp"
#include "gateway/fake_llm/fake_llm.hpp"
#include "gateway/pipeline/attempts.hpp"
#include "gateway/pipeline/finalize.hpp"
#include "gateway/pipeline/json_request.hpp"
#include "gateway/pipeline/proxied_request.hpp"
#include "gateway/pipeline/multipart_fields.hpp"
#include "gateway/pipeline/prepare.hpp"
#include "gateway/pipeline/refusal_errors.hpp"
#include "gateway/pipeline/request_steps.hpp"
#include "gateway/routing/route_resolution.hpp"

namespace zarvex::gateway::pipeline {
namespace asio = boost::asio;
using net::http::Response;

namespace {

// The form fields the upload is routed by.
struct UploadFields {
    std::string content_type;
    std::string model;
    std::optional<std::string> response_format;
};

// The content-type check and one scan for the two fields; nothing else of the body is
// looked at. The body goes upstream as sent, so an upload that a provider's parser could
// read with another model than the one admitted here is refused: one with a delimiter
// hidden in a part's content, or with more than one model part.
std::optional<edge::ApiError> read_upload_fields(const net::http::Fields& headers, std::string_view body,
                                           UploadFields& out) {
    out.content_type = std::string(edge::header_text(headers, "content-type").value_or(std::string_view()));
    const std::optional<std::string> boundary = multipart_boundary(out.content_type);
    if (!boundary) return edge::api_errors::invalid_content_type();
    MultipartFields form = parse_multipart_parts(body, *boundary, {"model", "response_format"});
    if (form.misplaced_delimiter) return edge::api_errors::misplaced_multipart_delimiter();
    MultipartField& model = form.fields[0];
    if (model.parts > 1) return edge::api_errors::repeated_model_field();
    if (!model.value) return edge::api_errors::missing_model();
    out.model = std::move(*model.value);
    out.response_format = std::move(form.fields[1].value);
    return std::nullopt;
}

// Route resolution without tiers or variants: only the route's own targets serve an
// upload, and the key must be allowed the route and one of its providers.
std::optional<edge::ApiError> resolve_upload_route(ProxiedRequest& req) {
    req.route = routing::resolve_route(*req.runtime, req.model);
    if (!req.route) return edge::api_errors::model_not_found(req.model);
    if (req.route->targets.empty()) return edge::api_errors::route_has_no_targets();
    if (auto refused = auth::check_route_access(req.key(), *req.route)) return to_api_error(*refused);
    req.route_key = req.route->model;
    return std::nullopt;
}

asio::awaitable<Response> run_multipart_pipeline(ProxiedRequest& req, net::http::BodyBytes body) {
    UploadFields fields;
    const std::string_view bytes = body ? std::string_view(*body) : std::string_view();
    if (auto refused = read_upload_fields(*req.headers, bytes, fields))
        co_return edge::render_api_error(std::move(*refused));
    req.model = std::move(fields.model);

    req.runtime = req.state->current_runtime();
    if (auto refused = authenticate(req)) co_return std::move(*refused);
    auto refused = co_await check_request_quotas(req);
    if (refused) co_return std::move(*refused);

    if (fake_llm::is_fake_model(req.model) && !req.runtime->routes.contains(req.model)) {
        std::optional<std::string_view> format;
        if (fields.response_format) format = std::string_view(*fields.response_format);
        co_return fake_llm::fake_text_response(format);
    }
    if (auto refused = resolve_upload_route(req)) co_return edge::render_api_error(std::move(*refused));

    prepare_request_identity(req);
    if (auto refused = check_route_price(req)) co_return edge::render_api_error(std::move(*refused));
    // `req.raw` stays empty: no prompt text is taken from an upload for the routing strategy.
    req.upstream_body = std::move(body);
    req.raw_content_type = std::move(fields.content_type);
    prepare_selection_and_trace_headers(req);

    AttemptOutcome outcome;
    co_await run_attempt_loop(req, outcome);
    if (outcome.answer) co_return std::move(*outcome.answer);

    FinalizeInputs in(observe_request(req, outcome));  // untranslated, never an event stream, no response-side step
    in.content_type = outcome.content_type;
    net::HttpResponse upstream = std::move(*outcome.response);
    Response response = co_await finalize_response(std::move(upstream), in);
    co_return response;
}

}  // namespace

asio::awaitable<Response> proxy_multipart_request(const state::GatewayState& state, const net::http::Fields& headers,
                                                  net::http::BodyBytes body, std::string_view endpoint_path,
                                                  telemetry::RequestContext* context) {
    ProxiedRequest req;
    start_request(req, state, headers, endpoint_path, context);
    Response response = co_await run_multipart_pipeline(req, std::move(body));
    co_return response;
}

}  // namespace zarvex::gateway::pipeline
