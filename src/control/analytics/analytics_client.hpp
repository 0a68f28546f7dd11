#pragma once
// What every analytics and uptime endpoint shares: the ClickHouse client, the time window
// of every statement, the reading of query records, and the replies (503 without
// ClickHouse, 200 with the rows, 502 for a failed query, 400 for a refused parameter).
//
// Statements are made only of fixed texts and texts picked from fixed tables after
// validation; request values travel as typed query parameters.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "net/clickhouse/clickhouse_query.hpp"
#include "net/http/query.hpp"
#include "net/http/request.hpp"
#include "net/http/response.hpp"

namespace zarvex::control {

struct ControlState;

// One per process, shared read-only by the handlers.
struct AnalyticsClient {
    net::ClickHouseQueryClient clickhouse;
};

// `url` as configured: trailing "/" removed, user information sent as Basic credentials.
// The URL is not checked here; an unusable one fails every query.
std::shared_ptr<const AnalyticsClient> new_analytics_client(std::string_view url);

// The rows of one statement, or the one-line error text.
boost::asio::awaitable<core::Result<nlohmann::json, std::string>> clickhouse_query(const AnalyticsClient& client,
                                                                                   std::string sql,
                                                                                   net::ClickHouseParams params);

// The condition on `ts` written after "where" in every statement.
inline constexpr std::string_view WINDOW_PREDICATE =
    "ts >= if({since:String} = '', now64(3) - interval 7 day, parseDateTime64BestEffort({since:String})) and ts < "
    "if({until:String} = '', now64(3), parseDateTime64BestEffort({until:String}))";

// ("param_since", since or "") and ("param_until", until or ""), in this order.
net::ClickHouseParams window_params(std::optional<std::string_view> since, std::optional<std::string_view> until);

// The client, or the 503 reply when no ClickHouse is configured.
std::variant<const AnalyticsClient*, net::http::Response> require_analytics_client(
    const std::shared_ptr<const AnalyticsClient>& client);

// 200 {"data": rows}, or 502 with the error text (and the warning "analytics query failed").
net::http::Response analytics_reply(const core::Result<nlohmann::json, std::string>& outcome);

// One statement and its parameters.
struct AnalyticsStatement {
    std::string sql;
    net::ClickHouseParams params;
};
// A statement, or the message of the handler's own 400 refusal.
using StatementOrRefusal = std::variant<AnalyticsStatement, std::string>;
using StatementBuilder = StatementOrRefusal (*)(const net::http::QueryValues&);

// One analytics endpoint: its query record and its statement.
struct AnalyticsEndpoint {
    std::span<const net::http::QueryField> fields;
    // Members read as unsigned 32-bit numbers (a larger value refuses the query string).
    std::span<const std::string_view> u32_fields;
    StatementBuilder build;
};

// The calling order every endpoint follows: query record (400 plain text), client (503),
// the endpoint's own checks (400 JSON), one statement, the reply.
boost::asio::awaitable<net::http::Response> serve_analytics(const ControlState& state, net::http::Request& req,
                                                            const AnalyticsEndpoint& endpoint);

}  // namespace zarvex::control
