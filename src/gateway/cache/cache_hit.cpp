/*
 * Turns a stored entry into the client's answer. The entry's status is settled first, because it
 * decides whether the output rules scan the body, which they may replace or withhold. The log row
 * is then completed and recorded, and only afterwards is the response built, so a stored content
 * type that cannot be sent still leaves a recorded hit. A withheld entry returns before the row is
 * touched.
 */
#include "gateway/cache/cache_hit.hpp"

#include <string_view>

#include "gateway/cache/response_cache.hpp"
#include "gateway/edge/headers.hpp"
#include "gateway/edge/routing_headers.hpp"

namespace zarvex::gateway::cache {

namespace {

std::uint32_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Clamping before the cast keeps a wait longer than 4294967295 ms (about 49.7 days) at that
    // maximum instead of wrapping to a small number.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms.count(), 0, UINT32_MAX));
}

}  // namespace

CacheHitAnswer respond_from_cache(const request_log::RequestLogSink& sink, request_log::RequestLogRow row,
                                  std::chrono::steady_clock::time_point start, CachedResponse cached,
                                  const policy::OutputContext* output_rules) {
    const unsigned status = cached_reply_status(cached);
    // Tests the adjusted status, so an entry stored with status 0 counts as 200 and is scanned,
    // while a 404 skips the rules.
    if (output_rules && status >= 200 && status <= 299) {
        auto scanned = policy::apply_output_guardrails(*output_rules, cached.body);
        if (scanned.kind == policy::OutputScanResult::Kind::Withheld)
            return policy::guardrail_withheld_error(scanned.rule);
        if (scanned.kind == policy::OutputScanResult::Kind::Redacted) cached.body = std::move(scanned.body);
    }

    row.cache_hit = true;
    row.status = static_cast<std::uint16_t>(status);
    row.latency_ms = elapsed_ms(start);
    row.ttft_ms = row.latency_ms;
    row.provider.clear();
    row.target.clear();
    row.variant.clear();
    row.prompt_tokens = row.completion_tokens = row.total_tokens = 0;
    row.cache_read_tokens = row.cache_write_tokens = 0;
    // Copied out because the row is moved into the recorder next, while the routing headers still
    // need the model.
    const std::string model = row.model;
    request_log::record_request_outcome(sink, std::move(row));

    if (!edge::valid_header_value(cached.content_type)) {
        policy::PolicyRefusal failed;
        failed.status = 500;
        failed.message = "failed to build response";
        return failed;
    }
    net::http::Response response(static_cast<net::http::Status>(status));
    response.set_header("content-type", cached.content_type);
    edge::RoutingHeaders routing;
    routing.model = model;
    routing.cache_hit = true;
    edge::apply_routing_headers(routing, &response.headers());
    response.set_body(std::move(cached.body));
    return response;
}

}  // namespace zarvex::gateway::cache
