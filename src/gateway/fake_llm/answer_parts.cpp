// The parts every fake answer is built from: ids, creation times, the streaming switch and
// the JSON, event-stream and error answer forms.

#include <memory>
#include <utility>

#include "core/json/writer.hpp"
#include "gateway/edge/api_error.hpp"
#include "gateway/fake_llm/fake_llm.hpp"
#include "gateway/fake_llm/internal.hpp"

namespace zarvex::gateway::fake_llm {

// Shared by every user of the process context, hence atomic.
std::atomic<std::uint64_t> fake_id_counter{1};

const FakeContext& FakeContext::process() {
    // Built once, on the first call, and safe under concurrent first calls. Code that needs
    // repeatable ids and times can pass a context with its own clock and counter instead.
    static const FakeContext ctx{[] { return std::chrono::system_clock::now(); }, &fake_id_counter};
    return ctx;
}

namespace {

// Nanoseconds since the epoch of one clock reading; 0 before the epoch.
std::uint64_t clock_nanos(const FakeContext& ctx) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ctx.wall_clock().time_since_epoch()).count();
    // A negative count is caught before the cast, which would otherwise turn it into a huge
    // number.
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

void append_hex(std::string& out, std::uint64_t v) {
    constexpr char kHex[] = "0123456789abcdef";
    char buf[16];
    int n = 0;
    // Digits come out lowest first and are then appended in reverse: 419 fills the buffer with 3,
    // a, 1 and yields "1a3". The body runs before the test so that 0 still gives "0", and 16
    // places are enough for 64 bits.
    do {
        buf[n++] = kHex[v & 0xF];
        v >>= 4;
    } while (v != 0);
    while (n > 0) out.push_back(buf[--n]);
}

// Hands out prepared frames one per pull, then the end.
class FrameStream final : public net::http::BodyStream {
public:
    explicit FrameStream(std::vector<std::string> frames) : frames_(std::move(frames)) {}

    boost::asio::awaitable<net::http::StreamItem> next() override {
        if (next_ < frames_.size()) {
            // The frame is moved out, so the stream can be read only once. After the last frame,
            // each further pull reports the end again.
            std::string bytes = std::move(frames_[next_]);
            ++next_;
            co_return net::http::StreamItem::data(std::move(bytes));
        }
        co_return net::http::StreamItem::end();
    }

private:
    std::vector<std::string> frames_;
    std::size_t next_ = 0;
};

}  // namespace

std::string make_fake_id(std::string_view prefix, const FakeContext& ctx) {
    // The counter tells apart ids made at the same clock reading. Both numbers are written in hex
    // without padding or a separator: prefix "x", time 255 and counter 16 give "x-ff10".
    const std::uint64_t n = ctx.id_counter->fetch_add(1, std::memory_order_seq_cst);
    const std::uint64_t ns = clock_nanos(ctx);
    std::string id;
    // Room for the prefix, the dash and two numbers of up to 16 hex digits.
    id.reserve(prefix.size() + 1 + 32);
    id.append(prefix);
    id.push_back('-');
    append_hex(id, ns);
    append_hex(id, n);
    return id;
}

std::uint64_t fake_creation_time(const FakeContext& ctx) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(ctx.wall_clock().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool wants_stream(const Value& body) {
    if (!body.is_object()) return false;
    auto it = body.find("stream");
    // Only a JSON true turns streaming on; "true" as a string or the number 1 does not. The type
    // is tested first because get<bool> throws on other types.
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

Response fake_json_response(const Value& answer) {
    return Response::json(net::http::Status::ok, core::json::to_text(answer));
}

Response fake_sse_response(std::vector<std::string> frames) {
    // No length is given, as the body is delivered frame by frame. The frames are sent as they
    // are, so they must already hold complete event-stream text.
    Response r = Response::stream(net::http::Status::ok, std::make_unique<FrameStream>(std::move(frames)));
    r.set_header("content-type", "text/event-stream");
    r.set_header("cache-control", "no-cache");
    return r;
}

// An absent code or param stays unset and is rendered as null, whereas an empty text is rendered
// as "". The type member follows from the status, as for the gateway's own errors.
Response refusal(std::uint16_t status, std::string_view message, std::optional<std::string_view> code,
                 std::optional<std::string_view> param) {
    edge::ApiError e = edge::new_api_error(status, message);
    if (code) e.code = std::string(*code);
    if (param) e.param = std::string(*param);
    return edge::render_api_error(std::move(e));
}

}  // namespace zarvex::gateway::fake_llm
