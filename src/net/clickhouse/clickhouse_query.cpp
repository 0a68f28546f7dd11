/*
 * Posts SQL to a ClickHouse server over HTTP and hands back the `data` array of its JSON reply.
 * The client's constructor splits the base URL once into a bare address and a Basic authorization
 * value; each query then builds its own URL from that address and the parameters, and sends the
 * SQL as the body. Failed requests, statuses outside 200 to 299, unparsable JSON and a reply
 * without the array all come back as error strings.
 */
#include "net/clickhouse/clickhouse_query.hpp"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>

#include "core/hash/base64.hpp"
#include "core/text/utf8.hpp"

namespace zarvex::net {

namespace beast_http = boost::beast::http;

// First of two encodings of a parameter value: a tab becomes the two characters `\t` here, and
// `form_urlencode` then turns them into `%5Ct`. The backslash must be escaped too, or a literal
// backslash followed by `t` would read as a tab.
std::string clickhouse_escape_param(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\0': out += "\\0"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string form_urlencode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Bytes from 0x80 up would be negative in a signed char and index `hex` out of bounds;
        // unsigned, 0xE9 gives `%E9`.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

std::string clickhouse_query_url(std::string_view base, const ClickHouseParams& params) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url(base);
    // Goes first, so each parameter below can simply start with `&`. The JSON format is what makes
    // the reply an object with `data`.
    url += "/?default_format=JSON";
    for (const auto& [name, value] : params) {
        url += '&';
        url += form_urlencode(name);
        url += '=';
        url += form_urlencode(clickhouse_escape_param(value));
    }
    return url;
}

ClickHouseEndpoint clickhouse_endpoint(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    auto url = parse_url(base_url);
    // A URL that does not parse, or has no userinfo, is kept as given apart from its trailing
    // slashes.
    if (!url || !url->userinfo) return {std::string(base_url), {}};
    std::string authorization = "Basic " + core::hash::base64_encode(url->username() + ":" + url->password());
    // Only after the credentials were read above: the bare URL must not carry them.
    url->userinfo.reset();
    std::string bare = url->to_string();
    // `to_string` gives the path "/" back for a URL without one; the base keeps none.
    while (!bare.empty() && bare.back() == '/') bare.pop_back();
    return {std::move(bare), std::move(authorization)};
}

std::string clickhouse_failure_text(unsigned status, std::string_view body) {
    // Standard phrases only: Beast also names 599, which no standard registers.
    const auto known = beast_http::int_to_status(status);
    std::string reason = known == beast_http::status::unknown || status == 599
                             ? std::string("<unknown status code>")
                             : std::string(beast_http::obsolete_reason(known));
    return fmt::format("clickhouse query failed ({:03} {}): {}", status, reason, body);
}

ClickHouseQueryClient::ClickHouseQueryClient(std::string_view base_url, HttpClient client)
    : endpoint_(clickhouse_endpoint(base_url)), client_(std::move(client)) {}

boost::asio::awaitable<core::Result<nlohmann::json, std::string>> ClickHouseQueryClient::query(
    std::string sql, ClickHouseParams params) const {
    HttpRequest request;
    request.method = "POST";
    request.url = clickhouse_query_url(endpoint_.url, params);
    if (!endpoint_.authorization.empty()) request.headers.emplace_back("authorization", endpoint_.authorization);
    request.body = std::make_shared<const std::string>(std::move(sql));
    auto sending = client_.request(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) co_return core::make_err(response.error().message);
    // Read before the status is judged, since the failure text quotes the body.
    auto body = co_await response->read_all();
    const unsigned status = response->status();
    if (status < 200 || status > 299) {
        // If reading failed as well, the status is still reported, with an empty body.
        std::string text = body ? core::text::to_utf8_lossy(*body) : std::string();
        co_return core::make_err(clickhouse_failure_text(status, text));
    }
    if (!body) co_return core::make_err(body.error().message);
    // One document, nothing after it but white space (the reader's own rule).
    nlohmann::json doc;
    // Stays empty on success; the message is copied because the exception ends with its handler.
    std::string parse_error;
    try {
        doc = nlohmann::json::parse(*body);
    } catch (const nlohmann::json::exception& e) {
        parse_error = e.what();
    }
    if (!parse_error.empty()) co_return core::make_err(std::move(parse_error));
    auto data = doc.is_object() ? doc.find("data") : doc.end();
    // The order matters: `data` is dereferenced only once it is known not to be the end iterator.
    if (!doc.is_object() || data == doc.end() || !data->is_array()) {
        co_return core::make_err(std::string("clickhouse reply has no data array"));
    }
    co_return std::move(*data);
}

}  // namespace zarvex::net
