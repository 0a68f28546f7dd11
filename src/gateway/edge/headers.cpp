/*
 * Reads header values as text and rebuilds a provider's reply as a response of this gateway. The
 * relay first collects status and headers in a plain response, then creates a streaming response
 * around the upstream body and moves the collected headers into it. The upstream reply is consumed
 * on the way, so whatever is needed from it must be read before its body is handed over. A
 * standard exception during assembly ends in a rendered error.
 */
#include "gateway/edge/headers.hpp"

#include <array>
#include <exception>
#include <utility>

#include <boost/beast/core/string.hpp>

#include "gateway/edge/api_error.hpp"
#include "net/http_client/response_stream.hpp"

namespace zarvex::gateway::edge {
namespace {

// "content-length" is dropped with the connection headers because the length is passed to the
// streaming response separately, from body_length. Names are compared without regard to case.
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

bool valid_header_value(std::string_view v) { return !net::has_control_bytes(v); }

std::optional<std::string_view> header_value_str(std::optional<std::string_view> value) {
    if (!value || net::has_non_visible_bytes(*value)) return std::nullopt;
    return value;
}

std::optional<std::string_view> header_text(const net::http::Fields& headers, std::string_view name) {
    // The text returned is a view into the map, so it holds only as long as that field stays there
    // unchanged.
    auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
    if (it == headers.end()) return std::nullopt;
    return header_value_str(std::string_view(it->value().data(), it->value().size()));
}

std::uint16_t client_status(unsigned upstream_status) {
    // The range is tested before narrowing to 16 bits; otherwise 65736 would wrap round to 200 and
    // pass as a success.
    return upstream_status >= 100 && upstream_status <= 999 ? static_cast<std::uint16_t>(upstream_status) : 502;
}

net::http::Response copy_upstream_headers(net::HttpResponse upstream, std::string_view provider,
                                          std::string_view target, std::string_view model) {
    try {
        net::http::Response response(static_cast<net::http::Status>(client_status(upstream.status())));
        bool has_content_type = false;
        for (const auto& field : upstream.headers()) {
            const std::string_view name(field.name_string().data(), field.name_string().size());
            if (is_hop_by_hop(name)) continue;
            if (boost::beast::iequals(name, "content-type")) has_content_type = true;
            // Added rather than set, so that a name the provider repeats, such as "set-cookie",
            // keeps each of its values.
            response.add_header(name, std::string_view(field.value().data(), field.value().size()));
        }
        if (!has_content_type) response.set_header("content-type", "application/json");
        const std::pair<std::string_view, std::string_view> routing[] = {
            {"x-zarvex-provider", provider},
            {"x-zarvex-target", target},
            {"x-zarvex-model", model},
        };
        // This runs after the copy, so a valid value here replaces a header of the same name sent
        // by the provider.
        for (const auto& [name, value] : routing)
            if (valid_header_value(value)) response.set_header(name, value);
        net::http::Fields headers = std::move(response.headers());
        // The length is read in its own statement because the next one moves upstream away, and
        // the order in which call arguments are evaluated is not fixed.
        const std::optional<std::uint64_t> length = upstream.body_length();
        response = net::http::Response::stream(response.status(), net::response_body_stream(std::move(upstream)),
                                               length);
        // This replaces the new response's whole header map, so a header to be kept must have been
        // set before the map was moved out above.
        response.headers() = std::move(headers);
        return response;
    } catch (const std::exception&) {
        return render_api_error(failed_to_build_response_error());
    }
}

}  // namespace zarvex::gateway::edge
