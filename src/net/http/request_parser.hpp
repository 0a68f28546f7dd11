#pragma once
// The request parser of the server: Beast's HTTP/1 parser with the checks a server
// facing untrusted clients needs on top (one Host, a known request-target form, framing
// that cannot be read two ways, bounded field, chunk-extension and trailer sizes), and
// body bytes copied straight into a buffer the caller supplies. A complete head in the
// common plain form is read by a quicker path of its own, with the same result.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>

#include "net/http/plain_head.hpp"
#include "net/http/request.hpp"

namespace zarvex::net::http::detail {

// Chunk extensions are never needed by this server; anything longer is refused.
inline constexpr std::size_t max_chunk_extension = 256;
// Bytes of trailer fields accepted (and dropped) after a chunked body, and bytes of a
// chunk-size line or trailer section buffered while waiting for its end.
inline constexpr std::size_t max_body_framing = 4096;

// The request head handed to an upgrade.
using UpgradeHead = beast_http::request<beast_http::buffer_body>;

class RequestParser final : public beast_http::basic_parser<true> {
public:
    // The fields go to `fields`, which the caller keeps (cleared) from one request to the
    // next, so that its storage is reused.
    explicit RequestParser(Fields& fields) : fields_(fields) {}

    beast_http::verb method() const { return method_; }
    // The method's name as sent (extension methods included).
    std::string_view method_string() const;
    unsigned version() const { return version_; }
    Fields& fields() { return fields_; }
    // The head as Beast's message, for an upgrade that hands it to Beast.
    UpgradeHead upgrade_head(std::string_view target) const;

    // Where the next body bytes go; `put` stops with `need_buffer` once it is full.
    void set_body_buffer(char* data, std::size_t size) {
        body_data_ = data;
        body_space_ = size;
    }
    std::size_t body_space() const { return body_space_; }
    // The request target goes to `*out` (whose capacity the caller keeps from one request
    // to the next) instead of into the head's own storage.
    void target_into(std::string* out) { target_out_ = out; }

    // Reads a head that `data` holds whole (at most `header_limit` bytes) when it keeps to
    // the plain form nearly every client sends: a known method in capitals, an origin-form
    // or absolute-form target of visible ASCII, HTTP/1.0 or 1.1, one Host, at most one
    // Content-Length of plain digits, a Connection of "close" or "keep-alive" alone, no
    // Transfer-Encoding, Upgrade or Proxy-Connection, no folded or bare-LF lines. Returns
    // the head's length, every field filed as Beast's parser files it; 0 leaves the bytes to
    // Beast's parser (`put`), which also gives every refusal its error. Values are searched
    // sixteen bytes at a time, where Beast's parser walks them a byte at a time.
    std::size_t put_head_fast(std::string_view data, std::size_t header_limit);

    // Whether the head came through `put_head_fast`, which (with the body after it) leaves
    // Beast's parser as it was made: `reuse` then readies this one for the connection's next
    // head, as a new parser would be, with its strings' storage kept.
    bool read_quickly() const { return quick_; }
    void reuse() {
        eager(false);
        method_ = beast_http::verb::unknown;
        method_string_.clear();
        version_ = 11;
        target_.clear();
        body_data_ = nullptr;
        body_space_ = 0;
        hosts_ = 0;
        transfer_encoding_ = false;
        trailer_bytes_ = 0;
        quick_ = false;
        quick_keep_alive_ = false;
        quick_length_ = boost::none;
        quick_left_ = 0;
    }

    // Beast's own answers, from the quick path's record when it read the head.
    bool is_done() const { return quick_ ? quick_left_ == 0 : basic_parser::is_done(); }
    bool keep_alive() const { return quick_ ? quick_keep_alive_ : basic_parser::keep_alive(); }
    boost::optional<std::uint64_t> content_length() const {
        return quick_ ? quick_length_ : basic_parser::content_length();
    }
    // After a quick head, `n` body bytes (at most those still to come) that the caller
    // took from the input itself.
    void take_body_fast(std::size_t n) { quick_left_ -= n; }
    // Body bytes after a quick head go to the body buffer up to the announced length.
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::system::error_code& ec) {
        if (!quick_) return basic_parser::put(buffers, ec);
        const boost::asio::const_buffer b = *boost::asio::buffer_sequence_begin(buffers);
        return put_body_fast(static_cast<const char*>(b.data()), b.size(), ec);
    }

private:
    void on_request_impl(beast_http::verb method, boost::beast::string_view method_str, boost::beast::string_view target,
                         int version, boost::system::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code& ec) override { ec = {}; }
    void on_field_impl(beast_http::field name, boost::beast::string_view name_string, boost::beast::string_view value,
                       boost::system::error_code& ec) override;
    void on_header_impl(boost::system::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) override { ec = {}; }
    std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override {
        return copy_body(body, ec);
    }
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                              boost::system::error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::system::error_code& ec) override {
        return copy_body(body, ec);
    }
    void on_finish_impl(boost::system::error_code& ec) override { ec = {}; }

    std::size_t copy_body(boost::beast::string_view body, boost::system::error_code& ec);
    std::size_t put_body_fast(const char* data, std::size_t size, boost::system::error_code& ec);

    Fields& fields_;
    beast_http::verb method_ = beast_http::verb::unknown;
    std::string method_string_;  // an extension method's name
    unsigned version_ = 11;
    std::string target_;  // when no `target_into`
    std::string* target_out_ = nullptr;
    char* body_data_ = nullptr;
    std::size_t body_space_ = 0;
    unsigned hosts_ = 0;
    bool transfer_encoding_ = false;
    std::size_t trailer_bytes_ = 0;
    bool quick_ = false;  // the head came through `put_head_fast`
    bool quick_keep_alive_ = false;
    boost::optional<std::uint64_t> quick_length_;
    std::uint64_t quick_left_ = 0;  // body bytes still to come after a quick head
};

// True when `head` (the bytes of a request head) folds a field value over several lines.
bool has_obs_fold(std::string_view head);

}  // namespace zarvex::net::http::detail
