#pragma once
// Feeding event streams through a translator in different chunkings.

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proxy/translation/stream_translator.hpp"

namespace zarvex::proxy::translation::test {

inline ProtocolRoute route(WireProtocol client, WireProtocol upstream) {
    ProtocolRoute r;
    r.client = client;
    r.upstream = upstream;
    return r;
}

// The translated output of `input` fed in the given chunk sizes (cycled), then ended.
inline std::string run_chunks(ProtocolRoute r, std::string_view input, const std::vector<std::size_t>& sizes) {
    StreamTranslator t(r);
    std::string out;
    std::size_t pos = 0, k = 0;
    while (pos < input.size()) {
        std::size_t n = sizes.empty() ? input.size() : sizes[k++ % sizes.size()];
        if (n == 0) n = 1;
        auto frames = t.feed(input.substr(pos, n));
        EXPECT_TRUE(frames.ok());
        if (frames.ok()) {
            for (auto& f : *frames) out += f;
        }
        pos += n;
    }
    for (auto& f : t.finish()) out += f;
    return out;
}

inline std::string to_crlf(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Runs `input` whole, byte by byte, in random splits and with CRLF line ends; every run
// must give the same bytes, which are returned.
inline std::string run_all_chunkings(ProtocolRoute r, std::string_view input) {
    const std::string whole = run_chunks(r, input, {});
    EXPECT_EQ(run_chunks(r, input, {1}), whole) << "byte by byte";
    std::mt19937 rng(1234);
    for (int round = 0; round < 8; ++round) {
        std::vector<std::size_t> sizes;
        for (int i = 0; i < 64; ++i) sizes.push_back(1 + rng() % 23);
        EXPECT_EQ(run_chunks(r, input, sizes), whole) << "random split " << round;
    }
    EXPECT_EQ(run_chunks(r, to_crlf(input), {}), whole) << "CRLF";
    EXPECT_EQ(run_chunks(r, to_crlf(input), {1}), whole) << "CRLF byte by byte";
    EXPECT_EQ(run_chunks(r, to_crlf(input), {3, 7, 2}), whole) << "CRLF split";
    return whole;
}

// "data: X\n\n" for each payload, with an "event:" line when a name is given.
struct Ev {
    std::string name;
    std::string data;
};
inline std::string sse(const std::vector<Ev>& events) {
    std::string out;
    for (const auto& e : events) {
        if (!e.name.empty()) out += "event: " + e.name + "\n";
        out += "data: " + e.data + "\n\n";
    }
    return out;
}

// The events of a translated stream: event name (empty when none) and parsed data
// (a string for a payload that is not JSON).
struct OutEvent {
    std::string name;
    nlohmann::json data;
};
inline std::vector<OutEvent> parse_events(std::string_view text) {
    std::vector<OutEvent> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find("\n\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view block = text.substr(pos, end - pos);
        SseBlock b;
        read_sse_block(block, b);
        OutEvent e;
        if (b.event) e.name = std::string(*b.event);
        e.data = nlohmann::json::parse(b.data, nullptr, false);
        if (e.data.is_discarded()) e.data = std::string(b.data);
        out.push_back(std::move(e));
        pos = end + 2;
    }
    return out;
}

}  // namespace zarvex::proxy::translation::test
