/*
 * Checks a base URL once and then turns each batch of rows into a single POST. `create` splits the
 * credentials from the URL and keeps both parts; `insert` builds the statement URL from the stored
 * base, sends the rows and collects the reply. Failures to send or to read become upstream errors,
 * while an HTTP error status comes back as an ordinary reply for the caller to judge.
 */
#include "net/clickhouse/clickhouse_transport.hpp"

#include <fmt/format.h>

#include "net/clickhouse/clickhouse_query.hpp"

namespace zarvex::net {

namespace {
// ClickHouse answers an insert with a short text; anything longer is cut off here.
constexpr std::size_t kReplyLimit = 64 * 1024;
}  // namespace

// Every trailing slash goes, so a base ending in "//" still yields a single "/" before the query.
std::string clickhouse_insert_url(std::string_view base_url, std::string_view table) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    std::string url(base_url);
    url += "/?query=INSERT%20INTO%20";
    url += table;
    url += "%20FORMAT%20JSONEachRow";
    return url;
}

core::Result<std::shared_ptr<HttpClickHouseTransport>> HttpClickHouseTransport::create(std::string_view base_url,
                                                                                       HttpClient client) {
    auto url = parse_url(base_url);
    if (!url || (url->scheme != "http" && url->scheme != "https")) {
        return core::CoreError::config(
            fmt::format("clickhouse url '{}' must be an http(s) URL", redact_url(base_url)));
    }
    // The URL is checked before this call because `clickhouse_endpoint` hands a text that does not
    // parse back unchanged and reports no error of its own.
    auto endpoint = clickhouse_endpoint(base_url);
    return std::shared_ptr<HttpClickHouseTransport>(
        new HttpClickHouseTransport(std::move(endpoint.url), std::move(endpoint.authorization), std::move(client)));
}

boost::asio::awaitable<core::Result<ClickHouseInsertReply>> HttpClickHouseTransport::insert(std::string table,
                                                                                          std::string body) {
    HttpRequest request;
    request.method = "POST";
    request.url = clickhouse_insert_url(base_, table);
    if (!authorization_.empty()) request.headers.emplace_back("authorization", authorization_);
    request.headers.emplace_back("content-type", "application/x-ndjson");
    request.body = std::make_shared<const std::string>(std::move(body));
    auto response = co_await client_.request(std::move(request));
    if (!response) co_return core::CoreError::upstream(response.error().message);
    auto text = co_await response->read_all(kReplyLimit);
    if (!text) co_return core::CoreError::upstream(text.error().message);
    co_return ClickHouseInsertReply{response->status(), std::move(*text)};
}

}  // namespace zarvex::net
