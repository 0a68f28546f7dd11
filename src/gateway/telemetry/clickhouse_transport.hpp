#pragma once
// ClickHouse's HTTP interface as the request-log writer's transport: one POST per insert
// through the platform HTTP client. Credentials in the base URL's userinfo are sent as
// Basic authorization, never as part of the URL.

#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "gateway/telemetry/request_log_writer.hpp"
#include "net/http_client/http_client.hpp"

namespace zarvex::gateway::telemetry {

class HttpClickHouseTransport : public ClickHouseTransport {
public:
    // Fails with a Config error when `base_url` is not an http(s) URL (credentials redacted).
    static core::Result<std::shared_ptr<HttpClickHouseTransport>> create(std::string_view base_url,
                                                                         net::HttpClient client);

    boost::asio::awaitable<core::Result<ClickHouseInsertReply>> insert(std::string table, std::string body) override;

private:
    HttpClickHouseTransport(std::string base, std::string authorization, net::HttpClient client)
        : base_(std::move(base)), authorization_(std::move(authorization)), client_(std::move(client)) {}

    std::string base_;           // scheme, authority without userinfo, and path
    std::string authorization_;  // "Basic ..." or empty
    net::HttpClient client_;
};

}  // namespace zarvex::gateway::telemetry
