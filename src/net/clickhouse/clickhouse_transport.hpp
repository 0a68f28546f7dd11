#pragma once
// Inserts into ClickHouse over its HTTP interface: one POST per insert of JSONEachRow rows
// through the platform HTTP client. Credentials in the base URL's userinfo are sent as
// Basic authorization, never as part of the URL. Writers depend on `ClickHouseTransport`
// only, so a test or another client can stand in for the HTTP one.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "net/http_client/http_client.hpp"

namespace zarvex::net {

struct ClickHouseInsertReply {
    unsigned status = 0;
    std::string body;
};

// Sends one INSERT ... FORMAT JSONEachRow with `body` as its data. An error is a failure to
// reach ClickHouse or to read its reply; a reply of any status is a value.
class ClickHouseTransport {
public:
    virtual ~ClickHouseTransport() = default;
    virtual boost::asio::awaitable<core::Result<ClickHouseInsertReply>> insert(std::string table, std::string body) = 0;
};

// The insert URL of a table: the base without trailing "/", then
// "/?query=INSERT%20INTO%20{table}%20FORMAT%20JSONEachRow".
std::string clickhouse_insert_url(std::string_view base_url, std::string_view table);

class HttpClickHouseTransport : public ClickHouseTransport {
public:
    // Fails with a Config error when `base_url` is not an http(s) URL (credentials redacted).
    static core::Result<std::shared_ptr<HttpClickHouseTransport>> create(std::string_view base_url,
                                                                         HttpClient client);

    boost::asio::awaitable<core::Result<ClickHouseInsertReply>> insert(std::string table, std::string body) override;

private:
    HttpClickHouseTransport(std::string base, std::string authorization, HttpClient client)
        : base_(std::move(base)), authorization_(std::move(authorization)), client_(std::move(client)) {}

    std::string base_;           // scheme, authority without userinfo, and path
    std::string authorization_;  // "Basic ..." or empty
    HttpClient client_;
};

}  // namespace zarvex::net
