/*
 * Builds responses with a whole or a streamed body, and turns a plain function into a
 * `BodyStream`. `text` and `json` go through `bytes`, which moves the body in, while `stream`
 * takes over the producer and keeps its length beside it. `body_error_response` maps a failed body
 * read to a text answer.
 */
#include "net/http/response.hpp"

namespace zarvex::net::http {

namespace {
class FnStream final : public BodyStream {
public:
    explicit FnStream(std::function<boost::asio::awaitable<StreamItem>()> fn) : fn_(std::move(fn)) {}
    // The function stays in this object while its awaitable runs, so a coroutine lambda's captures
    // last only as long as the stream does.
    boost::asio::awaitable<StreamItem> next() override { return fn_(); }

private:
    std::function<boost::asio::awaitable<StreamItem>()> fn_;
};
}  // namespace

std::unique_ptr<BodyStream> make_body_stream(std::function<boost::asio::awaitable<StreamItem>()> next) {
    return std::make_unique<FnStream>(std::move(next));
}

Response Response::bytes(Status status, std::string body, std::string_view content_type) {
    Response r(status);
    if (!content_type.empty()) r.headers_.set(beast_http::field::content_type, content_type);
    r.body_ = std::move(body);
    return r;
}

Response Response::text(Status status, std::string body) { return bytes(status, std::move(body), text_plain_utf8); }

Response Response::json(Status status, std::string body) { return bytes(status, std::move(body), "application/json"); }

Response Response::stream(Status status, std::unique_ptr<BodyStream> producer, std::optional<std::uint64_t> length) {
    Response r(status);
    r.stream_ = std::move(producer);
    r.stream_length_ = length;
    return r;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    auto it = headers_.find(name);
    if (it == headers_.end()) return std::nullopt;
    // The view points into the stored field, so it must not outlive that field or the response.
    return std::string_view(it->value().data(), it->value().size());
}

Response body_error_response(const BodyError& error) {
    if (error.kind == BodyError::Kind::TooLarge) {
        return Response::text(Status::payload_too_large, "Failed to buffer the request body: " + error.message);
    }
    return Response::text(Status::bad_request, "Failed to buffer the request body: " + error.message);
}

}  // namespace zarvex::net::http
