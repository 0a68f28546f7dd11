// The HTTP/1.1 request parser as the server sets it up (a buffer body, the default head
// limit, no body limit), fed the whole input: heads, chunked and sized bodies, trailers,
// up to eight pipelined requests, then the end of the stream. A head that the server's
// quick path takes must come out of it exactly as Beast's parser reads it, and so must one
// that the client's response parser takes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory_resource>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "net/http/request_parser.hpp"
#include "net/http/server.hpp"
#include "net/http_client/response_parser.hpp"

namespace beast_http = boost::beast::http;

namespace {

template <class Fields>
bool same_fields(const Fields& x, const Fields& y) {
    auto a = x.begin();
    auto b = y.begin();
    for (; a != x.end() && b != y.end(); ++a, ++b) {
        if (a->name() != b->name() || a->name_string() != b->name_string() || a->value() != b->value()) return false;
    }
    return a == x.end() && b == y.end();
}

// Aborts when the quick path takes a head that Beast's parser reads otherwise.
void check_quick_head(std::string_view input, std::size_t limit) {
    using zarvex::net::http::detail::RequestParser;
    zarvex::net::http::Fields quick_fields;
    RequestParser quick(quick_fields);
    std::string quick_target;
    quick.target_into(&quick_target);
    const std::size_t used = quick.put_head_fast(input, limit);
    if (used == 0) return;
    zarvex::net::http::Fields beast_fields;
    RequestParser beast(beast_fields);
    std::string beast_target;
    beast.target_into(&beast_target);
    beast.header_limit(static_cast<std::uint32_t>(limit));
    beast.body_limit(boost::none);
    boost::beast::error_code ec;
    const std::size_t beast_used = beast.put(boost::asio::buffer(input.substr(0, used)), ec);
    const bool same = !ec && beast_used == used && beast.is_header_done() && quick_target == beast_target &&
                quick.method_string() == beast.method_string() && quick.version() == beast.version() &&
                quick.keep_alive() == beast.keep_alive() &&
                quick.content_length() == beast.content_length() && quick.is_done() == beast.is_done();
    if (!same || !same_fields(quick_fields, beast_fields)) std::abort();
}

// Aborts when the client's quick path takes a response head that Beast's parser reads
// otherwise.
void check_quick_response(std::string_view input) {
    using zarvex::net::detail::ResponseParser;
    std::pmr::monotonic_buffer_resource arena;
    const auto make = [&] {
        return std::make_unique<ResponseParser>(std::piecewise_construct, std::make_tuple(),
                                                std::make_tuple(std::pmr::polymorphic_allocator<char>(&arena)));
    };
    auto quick = make();
    const std::size_t used = quick->put_head_fast(input);
    if (used == 0) return;
    auto beast = make();
    beast->header_limit(zarvex::net::detail::response_header_limit);
    beast->body_limit(boost::none);
    boost::beast::error_code ec;
    const std::size_t beast_used = beast->put(boost::asio::buffer(input.substr(0, used)), ec);
    const auto& q = quick->get();
    const auto& b = beast->get();
    const bool same = !ec && beast_used == used && beast->is_header_done() && q.result_int() == b.result_int() &&
                      q.reason() == b.reason() && q.version() == b.version() &&
                      quick->content_length_remaining() == beast->content_length_remaining() &&
                      quick->is_done() == beast->is_done() && same_fields(q, b);
    if (!same) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const zarvex::net::http::ServerOptions options;
    check_quick_head(std::string_view(reinterpret_cast<const char*>(data), size), options.header_limit);
    check_quick_response(std::string_view(reinterpret_cast<const char*>(data), size));
    const char* p = reinterpret_cast<const char*>(data);
    std::size_t left = size;
    for (int request = 0; request < 8; ++request) {
        beast_http::request_parser<beast_http::buffer_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
        parser.body_limit(boost::none);
        parser.eager(true);
        char body[4096];
        boost::beast::error_code ec;
        while (!parser.is_done()) {
            if (parser.is_header_done()) {
                parser.get().body().data = body;
                parser.get().body().size = sizeof body;
            }
            const std::size_t used = parser.put(boost::asio::buffer(p, left), ec);
            p += used;
            left -= used;
            if (ec == beast_http::error::need_buffer) {
                ec = {};
                continue;
            }
            if (ec == beast_http::error::need_more || (!ec && used == 0)) {
                ec = {};
                // The end of the stream; the parser requires some bytes before it.
                if (parser.got_some()) parser.put_eof(ec);
                return 0;
            }
            if (ec) return 0;
        }
        auto& msg = parser.get();
        (void)msg.method_string();
        (void)msg.target();
        (void)parser.keep_alive();
        (void)parser.content_length();
        if (left == 0) return 0;
    }
    return 0;
}
