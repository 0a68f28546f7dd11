/*
 * Runs one ClickHouse statement per analytics request and turns its outcome into an HTTP reply.
 * The control path is in serve_analytics: it reads the query string, checks the 32-bit members,
 * borrows the shared client, asks the endpoint's builder for a statement and awaits the rows. A
 * step that fails ends the request with its own reply, so ClickHouse is contacted only after the
 * checks have passed.
 */
#include "control/analytics/analytics_client.hpp"

#include <limits>

#include "control/control_state.hpp"
#include "control/internal_token.hpp"
#include "core/json/writer.hpp"
#include "core/logging.hpp"

namespace zarvex::control {

namespace http = net::http;

namespace {
constexpr const char* kTarget = "zarvex_control::analytics";
}

std::shared_ptr<const AnalyticsClient> new_analytics_client(std::string_view url) {
    // Default settings (no CA bundles, no timeouts) cannot fail to build.
    auto client = net::HttpClient::create(net::HttpClientOptions{});
    return std::make_shared<const AnalyticsClient>(AnalyticsClient{net::ClickHouseQueryClient(url, std::move(*client))});
}

boost::asio::awaitable<core::Result<nlohmann::json, std::string>> clickhouse_query(const AnalyticsClient& client,
                                                                                   std::string sql,
                                                                                   net::ClickHouseParams params) {
    auto querying = client.clickhouse.query(std::move(sql), std::move(params));
    auto rows = co_await std::move(querying);
    co_return rows;
}

net::ClickHouseParams window_params(std::optional<std::string_view> since, std::optional<std::string_view> until) {
    net::ClickHouseParams params;
    // An absent bound is sent as an empty string, not left out, because WINDOW_PREDICATE names
    // both parameters and compares them with ''. With neither given, the window is the last seven
    // days.
    params.emplace_back("param_since", std::string(since.value_or("")));
    params.emplace_back("param_until", std::string(until.value_or("")));
    return params;
}

std::variant<const AnalyticsClient*, http::Response> require_analytics_client(
    const std::shared_ptr<const AnalyticsClient>& client) {
    // The raw pointer borrows from the caller's shared_ptr, which must stay alive until the query
    // has finished.
    if (client) return client.get();
    return error_response(http::Status::service_unavailable, "analytics unavailable: no clickhouse_url configured");
}

http::Response analytics_reply(const core::Result<nlohmann::json, std::string>& outcome) {
    if (!outcome) {
        core::log_warn(kTarget, "analytics query failed", {{"error", outcome.error()}});
        return error_response(http::Status::bad_gateway, outcome.error());
    }
    // The envelope is written by hand around the serialised rows, so an empty result gives
    // {"data":[]}.
    std::string body = "{\"data\":";
    core::json::append_value(body, *outcome);
    body += '}';
    return http::Response::json(http::Status::ok, std::move(body));
}

boost::asio::awaitable<http::Response> serve_analytics(const ControlState& state, http::Request& req,
                                                       const AnalyticsEndpoint& endpoint) {
    auto query = http::extract_query(req.query(), endpoint.fields);
    if (!query) co_return http::query_rejection(query.error());
    for (std::string_view key : endpoint.u32_fields) {
        auto v = query->unsigned_integer(key);
        // 4294967295 passes and 4294967296 is refused; an absent member is skipped. The check
        // comes before the builder because the statement declares these parameters as UInt32.
        if (v && *v > std::numeric_limits<std::uint32_t>::max())
            co_return http::query_rejection("number too large to fit in target type");
    }
    auto client = require_analytics_client(state.analytics);
    if (auto* unavailable = std::get_if<http::Response>(&client)) co_return std::move(*unavailable);
    StatementOrRefusal statement = endpoint.build(*query);
    if (auto* refusal = std::get_if<std::string>(&statement))
        co_return error_response(http::Status::bad_request, *refusal);
    auto& st = std::get<AnalyticsStatement>(statement);
    auto querying = clickhouse_query(*std::get<const AnalyticsClient*>(client), std::move(st.sql), std::move(st.params));
    auto rows = co_await std::move(querying);
    co_return analytics_reply(rows);
}

}  // namespace zarvex::control
