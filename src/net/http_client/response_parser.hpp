#pragma once
// The client's response parser: Beast's, with a quick path of its own for a plain head (a
// final status that has a body, a Content-Length, no other framing field, nothing folded),
// whose body it then counts down into the caller's buffer. Every other head, and so every
// refusal, goes through Beast's parser.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "net/http/fields.hpp"

namespace zarvex::net::detail {

// The longest response head read.
inline constexpr std::size_t response_header_limit = 64 * 1024;

using BeastResponseParser =
    boost::beast::http::response_parser<boost::beast::http::buffer_body, std::pmr::polymorphic_allocator<char>>;

class ResponseParser final : public BeastResponseParser {
public:
    using BeastResponseParser::BeastResponseParser;

    // Reads a head that `data` holds whole when it keeps to the plain form: "HTTP/1.0" or
    // "HTTP/1.1", a status of 200 to 599 but 204 and 304, a reason of no control byte but
    // tab, the field lines `read_plain_fields` takes with a Content-Length among them, and
    // no `skip` (the answer to HEAD). Returns the head's length, the message filled as
    // Beast's parser fills it; 0 leaves the bytes to Beast's parser.
    std::size_t put_head_fast(std::string_view data);
    bool quick() const { return quick_; }
    // The head's fields (on either path; the message's own map stays empty).
    const http::Fields& fields() const { return fields_; }
    // Whether an HTTP/1.1 head lets the connection serve again: unless its first Connection
    // field lists "close". A quick head answers from what its read saw; any other walks the
    // fields.
    bool http11_keeps_alive() const {
        if (quick_ && quick_connection_ != QuickConnection::unknown) return quick_connection_ == QuickConnection::keep;
        return walk_keeps_alive();
    }

    // Beast's own answers, from the quick path's record when it read the head.
    bool is_done() const { return quick_ ? left_ == 0 : BeastResponseParser::is_done(); }
    boost::optional<std::uint64_t> content_length_remaining() const {
        return quick_ ? boost::optional<std::uint64_t>(left_) : BeastResponseParser::content_length_remaining();
    }
    // The body's whole length when the head gave it (a Content-Length and no chunked
    // coding, on an answer that has a body); none otherwise.
    std::optional<std::uint64_t> body_length() const {
        if (quick_) return length_;
        if (skip_ || !is_header_done() || chunked()) return std::nullopt;
        const unsigned status = get().result_int();
        if (status < 200 || status == 204 || status == 304) return std::nullopt;
        const auto cl = BeastResponseParser::content_length();
        return cl ? std::optional<std::uint64_t>(*cl) : std::nullopt;
    }
    void skip(bool v) {
        skip_ = v;
        BeastResponseParser::skip(v);
    }
    // After a quick head: how many of `size` bytes at hand are body, at most `limit`; they
    // count as read (the caller takes them as they are).
    std::size_t take_body_fast(std::size_t size, std::size_t limit) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(std::min<std::uint64_t>(size, limit), left_));
        left_ -= n;
        return n;
    }
    // Body bytes after a quick head go to the message's buffer body up to the length.
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::system::error_code& ec) {
        if (!quick_) return BeastResponseParser::put(buffers, ec);
        const boost::asio::const_buffer b = *boost::asio::buffer_sequence_begin(buffers);
        return put_body_fast(static_cast<const char*>(b.data()), b.size(), ec);
    }

private:
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                       boost::beast::string_view value, boost::system::error_code& ec) override;
    std::size_t put_body_fast(const char* data, std::size_t size, boost::system::error_code& ec);
    bool walk_keeps_alive() const;

    // What a quick head's Connection fields tell: both "close" and "keep-alive" leave the
    // first one's to the walk.
    enum class QuickConnection : unsigned char { unknown, keep, close };

    http::Fields fields_;
    bool quick_ = false;
    bool skip_ = false;
    QuickConnection quick_connection_ = QuickConnection::unknown;
    std::uint64_t length_ = 0;  // the body's length after a quick head
    std::uint64_t left_ = 0;    // body bytes still to come after a quick head
};

}  // namespace zarvex::net::detail
