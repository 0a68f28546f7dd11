/*
 * Turns a provider's reply into the response sent to the client, by two separate paths. One wraps
 * a body already in memory in an observer and adds the routing headers of the observed row; the
 * other copies the upstream headers that may be passed on, adds those of the origin and relays the
 * body as a stream. Both map the status through client_status and turn a std::exception into a
 * rendered API error. Both hand their inputs over by move, so whatever is needed from an input is
 * read before that.
 */
#include "gateway/handlers/client_response.hpp"

#include <array>
#include <exception>
#include <utility>

#include <boost/beast/core/string.hpp>

#include "gateway/edge/api_error.hpp"
#include "gateway/pipeline/request_utils.hpp"
#include "net/http_client/response_stream.hpp"
#include "proxy/translation/stream_translator.hpp"

namespace zarvex::gateway {
namespace {

// content-length is dropped along with the connection headers because the length is given to
// Response::stream separately, from body_length().
constexpr std::array<std::string_view, 9> kHopByHopHeaders = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
    "trailer",    "transfer-encoding", "upgrade", "content-length",
};

bool is_hop_by_hop(std::string_view name) {
    for (std::string_view hop : kHopByHopHeaders)
        if (boost::beast::iequals(name, hop)) return true;
    return false;
}

}  // namespace

std::uint16_t client_status(unsigned upstream_status) {
    // 0 or 1000 becomes 502; the range check also keeps the narrowing cast lossless.
    return upstream_status >= 100 && upstream_status <= 999 ? static_cast<std::uint16_t>(upstream_status) : 502;
}

net::http::Response build_client_response(std::string body, unsigned status, std::string_view content_type,
                                          ObservedRequest observed, std::optional<BodyTap> response_tap,
                                          telemetry::Span span) {
    try {
        // Taken first, because observed is moved into the wrapper below while the headers can be
        // set only once the response exists.
        const RoutingHeaders routing = routing_headers_from_row(observed.row);
        std::optional<std::uint64_t> length = body.size();
        if (observed.hide_usage_chunk) length.reset();  // the relayed body is shorter
        auto wrapped = wrap_response_body(whole_body_stream(std::move(body)), std::move(observed));
        wrapped->set_span(std::move(span));
        if (response_tap) wrapped->set_body_tap(std::move(*response_tap));
        auto response = net::http::Response::stream(static_cast<net::http::Status>(client_status(status)),
                                                    std::move(wrapped), length);
        response.set_header("content-type", content_type);
        apply_routing_headers(routing, &response.headers());
        return response;
    } catch (const std::exception&) {
        return edge::render_api_error(edge::failed_to_build_response_error());
    }
}

net::http::Response copy_upstream_headers(net::HttpResponse upstream, const ResponseOrigin& origin) {
    try {
        net::http::Response response(static_cast<net::http::Status>(client_status(upstream.status())));
        bool has_content_type = false;
        for (const auto& field : upstream.headers()) {
            const std::string_view name(field.name_string().data(), field.name_string().size());
            if (is_hop_by_hop(name)) continue;
            if (boost::beast::iequals(name, "content-type")) has_content_type = true;
            // Added rather than set, since a reply may repeat a name, as with set-cookie.
            response.add_header(name, std::string_view(field.value().data(), field.value().size()));
        }
        if (!has_content_type) response.set_header("content-type", "application/json");
        const std::pair<std::string_view, const std::string*> routing[] = {
            {"x-zarvex-provider", &origin.provider},
            {"x-zarvex-target", &origin.target},
            {"x-zarvex-model", &origin.model},
        };
        for (const auto& [name, value] : routing)
            if (valid_header_value(*value)) response.set_header(name, *value);
        // The streaming response replaces the whole object, which would lose the headers gathered
        // so far, so they are moved out here and put back afterwards.
        net::http::Fields headers = std::move(response.headers());
        // Read while upstream still holds its body; the next statement moves it away.
        const std::optional<std::uint64_t> length = upstream.body_length();
        response = net::http::Response::stream(response.status(), net::response_body_stream(std::move(upstream)),
                                               length);
        response.headers() = std::move(headers);
        return response;
    } catch (const std::exception&) {
        return edge::render_api_error(edge::failed_to_build_response_error());
    }
}

}  // namespace zarvex::gateway
