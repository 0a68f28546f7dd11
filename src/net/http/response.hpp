#pragma once
// An HTTP response: status, header map and a body that is empty, whole, or streamed
// chunk by chunk from a producer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>

#include "net/http/request.hpp"

namespace zarvex::net::http {

using Status = beast_http::status;

class Response;

// One step of a streamed body.
struct StreamItem {
    enum class Kind { Data, End, Error };
    Kind kind = Kind::End;
    std::string bytes;  // the data of a Data item; the description of an Error item
    // An Error item may carry a whole response to answer with instead, used while nothing
    // of the response was sent yet (its head still pending); after that the error cuts the
    // response as any other.
    std::shared_ptr<Response> instead;

    static StreamItem data(std::string bytes) { return {Kind::Data, std::move(bytes), nullptr}; }
    static StreamItem end() { return {Kind::End, {}, nullptr}; }
    static StreamItem error(std::string what, std::shared_ptr<Response> instead = nullptr) {
        return {Kind::Error, std::move(what), std::move(instead)};
    }
};

// The producer of a streamed body. The server asks for the next item only once the
// previous one is written (back-pressure), writes every Data item as it comes (one
// chunk per item, flushed), ends the body on End and cuts the connection on Error. An
// Error before any data answers with its `instead` response when it has a whole one.
// Destroying the producer releases whatever it holds; the server destroys it exactly
// once, also when the client goes away.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    virtual boost::asio::awaitable<StreamItem> next() = 0;
    // The next item if the producer has it without waiting (data it already holds, or the
    // end); nothing when `next` would wait. The server gathers such items into the write
    // of the item before them. The default never has one.
    virtual std::optional<StreamItem> try_next() { return std::nullopt; }
    // True when an Error before any data may carry the answer to send instead: over HTTP/2,
    // whose head otherwise goes out at once, the head then waits for the first item.
    virtual bool may_answer_instead() const { return false; }
};

// A producer made from a function.
std::unique_ptr<BodyStream> make_body_stream(std::function<boost::asio::awaitable<StreamItem>()> next);

namespace detail {
class UpgradeAction;
}

class Response {
public:
    Response() = default;
    explicit Response(Status status) : status_(status) {}
    Response(Response&&) = default;
    Response& operator=(Response&&) = default;

    // Status with an empty body.
    static Response empty(Status status) { return Response(status); }
    // A whole body with "text/plain; charset=utf-8".
    static Response text(Status status, std::string body);
    // A whole body with "application/json".
    static Response json(Status status, std::string body);
    // A whole body with the given content type (none when empty).
    static Response bytes(Status status, std::string body, std::string_view content_type = {});
    // A streamed body; `length` is sent as content-length when known, else chunked.
    static Response stream(Status status, std::unique_ptr<BodyStream> producer,
                           std::optional<std::uint64_t> length = std::nullopt);

    Status status() const { return status_; }
    unsigned status_code() const { return static_cast<unsigned>(status_); }

    const Fields& headers() const { return headers_; }
    Fields& headers() { return headers_; }
    std::optional<std::string_view> header(std::string_view name) const;
    // Replaces every value under the name.
    void set_header(std::string_view name, std::string_view value) { headers_.set(name, value); }
    void add_header(std::string_view name, std::string_view value) { headers_.insert(name, value); }

    // Whole body (empty when streamed).
    const std::string& body() const { return body_; }
    void set_body(std::string body) {
        body_ = std::move(body);
        stream_.reset();
    }
    // Moves the whole body out (the server, once the head is written).
    std::string take_body() { return std::move(body_); }
    bool is_streamed() const { return stream_ != nullptr; }
    BodyStream* stream() const { return stream_.get(); }
    std::unique_ptr<BodyStream> take_stream() { return std::move(stream_); }
    std::optional<std::uint64_t> stream_length() const { return stream_length_; }

    // Set on the 101 answer of an accepted upgrade: what runs on the connection after it.
    const std::shared_ptr<detail::UpgradeAction>& upgrade() const { return upgrade_; }
    void set_upgrade(std::shared_ptr<detail::UpgradeAction> action) { upgrade_ = std::move(action); }

private:
    Status status_ = Status::ok;
    Fields headers_;
    std::string body_;
    std::unique_ptr<BodyStream> stream_;
    std::optional<std::uint64_t> stream_length_;
    std::shared_ptr<detail::UpgradeAction> upgrade_;
};

// The plain-text refusal of a body that could not be read: 413 for a body over the limit
// (a normal 413 response, which layers may replace), 400 "Failed to buffer the request
// body: ..." for a body the client broke off.
Response body_error_response(const BodyError& error);

// Status alone (405 carries "Allow" from the router; these are the empty answers).
inline constexpr std::string_view text_plain_utf8 = "text/plain; charset=utf-8";

}  // namespace zarvex::net::http
