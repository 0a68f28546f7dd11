#pragma once
// Fixed clocks and counters for the fake answers, the streamed body of a response, and the
// events of a stream read back with the project's own SSE reader.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/fake_llm/fake_llm.hpp"
#include "proxy/translation/sse.hpp"

namespace zarvex::gateway::fake_llm::test {

using nlohmann::json;

// The clock reading of the golden answers (ids) and the one after it (creation times).
inline constexpr std::int64_t kIdNanos = 1700000000123456700;
inline constexpr std::int64_t kCreatedNanos = 1700000001000000000;

// A wall clock that returns the scripted readings in order (the last one again when they
// run out) and a counter of its own.
class ScriptedClock {
public:
    explicit ScriptedClock(std::vector<std::int64_t> nanos = {kIdNanos, kCreatedNanos}, std::uint64_t counter = 1)
        : nanos_(std::move(nanos)), counter_(counter) {
        ctx_.wall_clock = [this] {
            const std::int64_t ns = nanos_[next_ < nanos_.size() ? next_ : nanos_.size() - 1];
            ++next_;
            return std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
        };
        ctx_.id_counter = &counter_;
    }
    ScriptedClock(const ScriptedClock&) = delete;
    ScriptedClock& operator=(const ScriptedClock&) = delete;

    const FakeContext& ctx() const { return ctx_; }
    std::size_t reads() const { return next_; }
    std::uint64_t counter() const { return counter_.load(); }

private:
    std::vector<std::int64_t> nanos_;
    std::size_t next_ = 0;
    std::atomic<std::uint64_t> counter_;
    FakeContext ctx_;
};

// The body items of a streamed response, pulled to the end as the server would.
inline std::vector<std::string> stream_chunks(Response& r) {
    std::vector<std::string> chunks;
    auto producer = r.take_stream();
    if (!producer) {
        ADD_FAILURE() << "the response is not streamed";
        return chunks;
    }
    boost::asio::io_context io;
    auto pull = [&]() -> boost::asio::awaitable<void> {
        for (int guard = 0; guard < 1000; ++guard) {
            net::http::StreamItem item = co_await producer->next();
            if (item.kind == net::http::StreamItem::Kind::End) co_return;
            if (item.kind == net::http::StreamItem::Kind::Error) {
                ADD_FAILURE() << "stream error: " << item.bytes;
                co_return;
            }
            chunks.push_back(std::move(item.bytes));
        }
        ADD_FAILURE() << "the stream does not end";
    };
    auto done = boost::asio::co_spawn(io, pull(), boost::asio::use_future);
    io.run();
    done.get();
    return chunks;
}

inline std::string joined(const std::vector<std::string>& chunks) {
    std::string out;
    for (const auto& c : chunks) out += c;
    return out;
}

// One event as the SSE reader gives it: the event name (empty without one), the raw
// payload and the payload parsed as JSON (discarded when it is not JSON).
struct Event {
    std::string name;
    std::string data;
    json payload;
};

// Splits `bytes` into events with `SseSplitter` and reads each block with `read_sse_block`;
// fails the test when bytes are left after the last complete event.
inline std::vector<Event> read_events(std::string_view bytes) {
    std::vector<Event> events;
    proxy::translation::SseSplitter splitter;
    auto fed = splitter.feed(bytes, [&](std::string_view block) {
        proxy::translation::SseBlock b;
        proxy::translation::read_sse_block(block, b);
        Event e;
        if (b.event) e.name = std::string(*b.event);
        e.data = std::string(b.data);
        e.payload = json::parse(e.data, nullptr, false);
        events.push_back(std::move(e));
    });
    EXPECT_TRUE(fed.ok());
    EXPECT_EQ(splitter.pending_size(), 0u) << "bytes after the last event";
    return events;
}

inline std::string golden(std::string_view name) {
    std::ifstream in(std::string(ZARVEX_SOURCE_DIR) + "/tests/gateway/fake_llm/golden/" + std::string(name),
                     std::ios::binary);
    EXPECT_TRUE(in.good()) << "golden file " << name;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline json body_json(const Response& r) { return json::parse(r.body(), nullptr, false); }

inline std::string header(const Response& r, std::string_view name) {
    auto v = r.header(name);
    return v ? std::string(*v) : std::string("<none>");
}

// The fixed reply followed by one space: what the deltas of every stream add up to.
inline std::string reply_with_space() { return std::string(FAKE_REPLY_TEXT) + " "; }

}  // namespace zarvex::gateway::fake_llm::test
