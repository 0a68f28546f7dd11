/*
 * Turns the upstream reply into the client's answer, by one of two routes picked on the same test:
 * an exact cache key and an upstream status below 400. A caller can try the immediate form first;
 * when it returns false the reply is still in `outcome`, ready for the awaitable form. The
 * cacheable route reads and translates the whole body, stores it, and only then lets guardrails
 * and PII restoration act on it. The parts of `in` are used up along the way, so one
 * `FinalizeInputs` serves one answer.
 */
#include "gateway/pipeline/response_tail.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "gateway/cache/response_cache.hpp"
#include "gateway/edge/api_error.hpp"
#include "gateway/edge/headers.hpp"
#include "gateway/pipeline/client_response.hpp"
#include "proxy/send/upstream_send.hpp"

namespace zarvex::gateway::pipeline {
namespace asio = boost::asio;
using net::http::Response;

namespace {

// The cache-eligible path. The stores keep the body as translated, before output
// guardrails and PII restoration: a hit runs the output guardrails again.
asio::awaitable<Response> answer_cacheable(ProxiedRequest& req, net::HttpResponse upstream, FinalizeInputs& in) {
    const unsigned status = edge::client_status(upstream.status());
    const std::string content_type = cache::cached_content_type(in.content_type);
    metrics::GatewayMetrics* metrics = req.state->metrics.get();

    auto read = co_await proxy::read_upstream_body(upstream, SIZE_MAX);
    if (!read) {
        if (metrics) metrics->inc(metrics::Counter::upstream_errors_total);
        co_return edge::render_api_error(edge::api_errors::upstream_read_failed(read.error().display()));
    }
    auto translated = answer_in_client_dialect(in.protocol, status, std::move(*read), in.stream);
    if (!translated) {
        if (metrics) metrics->inc(metrics::Counter::upstream_errors_total);
        co_return edge::render_api_error(edge::api_errors::upstream_answer_not_json());
    }
    std::string body = std::move(*translated);

    // The store call needs a metrics object, so without one nothing is cached and the client is
    // still answered.
    if (metrics) {
        cache::CacheableReply reply;
        reply.status = static_cast<std::uint16_t>(status);
        reply.content_type = std::string_view(content_type);
        // A hit replays what the client got: a usage chunk the gateway asked for is not kept.
        std::string shown;
        if (in.observed->hide_usage_chunk) shown = without_usage_chunk(body);
        // The reply only views its text: `shown`, `body` and `content_type` must stay alive and
        // unchanged until the store call completes.
        reply.body = in.observed->hide_usage_chunk ? std::string_view(shown) : std::string_view(body);
        co_await cache::store_in_response_cache(*metrics, req.state->response_cache_store.get(), req.runtime->cache,
                                                req.cache, reply);
    }

    // Set before the guardrails, since both early returns below rely on `observed` as it stands
    // here.
    in.observed->stream = in.stream;
    in.observed->row.status = static_cast<std::uint16_t>(status);
    // Rules run before restoration, so they judge the text without the restored PII; a withheld
    // answer has already been offered to the cache.
    if (in.output_guardrails) {
        auto withheld = withhold_by_output_rules(*in.output_guardrails, body, *in.observed);
        if (withheld) co_return std::move(*withheld);
    }
    if (in.pii_restore) {
        auto refused = co_await restore_pii_or_refuse(*in.pii_restore, body, *in.observed);
        if (refused) co_return std::move(*refused);
    }
    co_return build_client_response(std::move(body), status, content_type, std::move(*in.observed),
                                    std::move(in.response_recorder), std::move(in.span));
}

}  // namespace

bool response_tail_now(ProxiedRequest& req, AttemptOutcome& outcome, FinalizeInputs& in, std::optional<Response>& out) {
    // With a key, a 200 is left for the awaitable route, while a 404 may still be finished here.
    if (req.cache.exact_key && outcome.response->status() < 400) return false;
    if (!finalize_unbuffered(*outcome.response, in, out)) return false;
    outcome.response.reset();
    return true;
}

// Not a coroutine itself: it hands over the one it picks (which takes the reply).
asio::awaitable<Response> run_response_tail(ProxiedRequest& req, AttemptOutcome& outcome, FinalizeInputs& in) {
    net::HttpResponse upstream = std::move(*outcome.response);
    outcome.response.reset();
    // The reply is moved into the coroutine's own parameter, but `req` and `in` are references and
    // must live until the awaitable finishes.
    if (req.cache.exact_key && upstream.status() < 400) return answer_cacheable(req, std::move(upstream), in);
    return finalize_response(std::move(upstream), in);
}

}  // namespace zarvex::gateway::pipeline
