#include "net/http_client/response_stream.hpp"

namespace zarvex::net {

namespace {

class ResponseBody final : public http::BodyStream {
public:
    explicit ResponseBody(HttpResponse response) : response_(std::move(response)) {}

    boost::asio::awaitable<http::StreamItem> next() override {
        // Once ended, the stream stays ended: the response is not read again.
        if (ended_) co_return http::StreamItem::end();
        auto chunk = co_await response_.next_chunk();
        if (!chunk) co_return http::StreamItem::error(chunk.error().message);
        if (!*chunk) {
            ended_ = true;
            co_return http::StreamItem::end();
        }
        co_return http::StreamItem::data(std::move(**chunk));
    }

    // A piece already buffered, and the end once the last piece was taken, so that the
    // server writes the pieces and the end of the body together without a wait.
    std::optional<http::StreamItem> try_next() override {
        if (ended_ || response_.body_complete()) {
            ended_ = true;
            return http::StreamItem::end();
        }
        if (auto piece = response_.buffered_chunk()) return http::StreamItem::data(std::move(*piece));
        return std::nullopt;
    }

private:
    HttpResponse response_;
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<http::BodyStream> response_body_stream(HttpResponse response) {
    return std::make_unique<ResponseBody>(std::move(response));
}

}  // namespace zarvex::net
