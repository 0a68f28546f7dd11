// The HTTP/1.1 request parser as the server sets it up (a buffer body, the default head
// limit, no body limit), fed the whole input: heads, chunked and sized bodies, trailers,
// up to eight pipelined requests, then the end of the stream.

#include <cstddef>
#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "net/http/server.hpp"

namespace beast_http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const zarvex::net::http::ServerOptions options;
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
