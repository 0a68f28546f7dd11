// The HTTP/1.1 request parser as the server sets it up (a buffer body, the default head
// limit, no body limit), fed the whole input: heads, chunked and sized bodies, trailers,
// up to eight pipelined requests, then the end of the stream. A head that the server's
// quick path takes must come out of it exactly as Beast's parser reads it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "net/http/request_parser.hpp"
#include "net/http/server.hpp"

namespace beast_http = boost::beast::http;

namespace {

// Aborts when the quick path takes a head that Beast's parser reads otherwise.
void check_quick_head(std::string_view input, std::size_t limit) {
    using zarvex::net::http::detail::RequestParser;
    RequestParser quick;
    std::string quick_target;
    quick.target_into(&quick_target);
    const std::size_t used = quick.put_head_fast(input, limit);
    if (used == 0) return;
    RequestParser beast;
    std::string beast_target;
    beast.target_into(&beast_target);
    beast.header_limit(static_cast<std::uint32_t>(limit));
    beast.body_limit(boost::none);
    boost::beast::error_code ec;
    const std::size_t beast_used = beast.put(boost::asio::buffer(input.substr(0, used)), ec);
    bool same = !ec && beast_used == used && beast.is_header_done() && quick_target == beast_target &&
                quick.get().method_string() == beast.get().method_string() &&
                quick.get().version() == beast.get().version() && quick.keep_alive() == beast.keep_alive() &&
                quick.content_length() == beast.content_length() && quick.is_done() == beast.is_done();
    auto a = quick.get().begin();
    auto b = beast.get().begin();
    for (; same && a != quick.get().end() && b != beast.get().end(); ++a, ++b) {
        same = a->name() == b->name() && a->name_string() == b->name_string() && a->value() == b->value();
    }
    if (!same || a != quick.get().end() || b != beast.get().end()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const zarvex::net::http::ServerOptions options;
    check_quick_head(std::string_view(reinterpret_cast<const char*>(data), size), options.header_limit);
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
