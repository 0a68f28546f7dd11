#pragma once
// Statements against ClickHouse over its HTTP interface: one POST per statement, the SQL as
// the body, typed query parameters ("param_name") in the URL. Parameter values are written
// in ClickHouse's escaped text form before URL encoding, so any value (backslashes, quotes,
// tabs, newlines) reaches its placeholder intact and never changes the statement.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "net/http_client/http_client.hpp"

namespace zarvex::net {

// (name, value) pairs, names in full ("param_since"), in the order they are sent.
using ClickHouseParams = std::vector<std::pair<std::string, std::string>>;

// A value in ClickHouse's escaped text form, as it reads query parameters: backslash,
// single quote, tab, line feed, carriage return, backspace, form feed and NUL get a
// backslash escape; every other byte stays.
std::string clickhouse_escape_param(std::string_view value);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, space is "+", every
// other byte "%XX" (upper-case hex).
std::string form_urlencode(std::string_view text);

// The statement URL: `base` (trailing "/" removed), one "/", then "?default_format=JSON" and
// every parameter, its value escaped for ClickHouse and both URL-encoded.
std::string clickhouse_query_url(std::string_view base, const ClickHouseParams& params);

// A base URL split into the URL to dial (userinfo removed) and the Basic authorization of
// its userinfo ("" without one). A text that does not parse stays as it is, so the HTTP
// client's refusal reports it.
struct ClickHouseEndpoint {
    std::string url;
    std::string authorization;
};
ClickHouseEndpoint clickhouse_endpoint(std::string_view base_url);

// Runs statements and returns the rows of their JSON output.
class ClickHouseQueryClient {
public:
    ClickHouseQueryClient(std::string_view base_url, HttpClient client);

    // The "data" array of ClickHouse's JSON output. Errors (one line each): the HTTP client's
    // failure text; "clickhouse query failed ({status} {reason}): {body}" for a reply outside
    // 2xx; the JSON reader's text for a body that is not one JSON document; and "clickhouse
    // reply has no data array" for a 2xx document without an array "data".
    boost::asio::awaitable<core::Result<nlohmann::json, std::string>> query(std::string sql,
                                                                            ClickHouseParams params) const;

private:
    ClickHouseEndpoint endpoint_;
    HttpClient client_;
};

// The reply text for a status outside 2xx (the status with its reason phrase, and the body).
std::string clickhouse_failure_text(unsigned status, std::string_view body);

}  // namespace zarvex::net
