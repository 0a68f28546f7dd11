// The KV-event subscriber against real ZeroMQ publishers on loopback: MessagePack batches
// applied to the provider's block index, malformed messages counted, and the resync after
// a sequence gap or a publisher restart.

#include "gateway/signals/kv_event_subscriber.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "gateway/signals/cache_telemetry.hpp"

namespace zarvex::gateway {
using namespace zarvex::gateway::signals;
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using balancer::hash_token_block;
using balancer::KvBlockIndex;

// Test payloads are built from the inside out: stored() makes one event, batch() wraps a list of
// events, and this turns the result into the bytes that apply_kv_event_batch decodes or
// Publisher::send puts in the last frame.
std::vector<std::uint8_t> msgpack(const Json& j) { return Json::to_msgpack(j); }

// The events must sit in the second element, after a timestamp. The tests give every batch the
// same timestamp, since none of their checks depends on it.
Json batch(Json events) { return Json::array({1700000000.5, std::move(events)}); }

// The parameters are Json rather than typed vectors, so a test can also pass values that a real
// token list cannot hold, such as -2, 2.5 or 4294967296.
Json stored(Json hashes, Json tokens, Json block_size) {
    return Json::array({"BlockStored", std::move(hashes), nullptr, std::move(tokens), std::move(block_size)});
}

// Polls on the calling thread, because the subscriber works on its own and gives the tests nothing
// to wait on. A condition that already holds returns at once; one that never holds costs the whole
// limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, so that a condition met during the final sleep still
    // counts.
    return done();
}

TEST(ApplyKvEventBatch, RefusesEachMalformedShapeWithItsText) {
    struct Case {
        Json events;
        std::string error;
    };
    // 4294967296 is 2^32, one more than a 32-bit token id can hold. A missing block_size and a
    // negative one give the same text, and a tag that is absent or not a string is reported as
    // empty.
    const std::vector<Case> cases{
        {Json::array({stored({1}, {1, 2}, 0)}), "BlockStored block_size malformed"},
        {Json::array({stored({1}, {1, -2}, 4)}), "BlockStored token_ids malformed"},
        {Json::array({stored({1}, {1, 4294967296ull}, 4)}), "BlockStored token_ids malformed"},
        {Json::array({stored({1}, {1, 2.5}, 4)}), "BlockStored token_ids malformed"},
        {Json::array({Json::array({"BlockStored", {1}, nullptr})}), "BlockStored token_ids missing"},
        {Json::array({Json::array({"BlockStored"})}), "BlockStored block_hashes missing"},
        {Json::array({Json::array({"BlockStored", {1}, nullptr, {1, 2}})}), "BlockStored block_size malformed"},
        {Json::array({Json::array({"BlockStored", {1}, nullptr, {1, 2}, -1})}), "BlockStored block_size malformed"},
        {Json::array({Json::array({"BlockRemoved"})}), "BlockRemoved block_hashes missing"},
        {Json::array({Json::array()}), "unsupported event tag ''"},
        {Json::array({Json::array({7})}), "unsupported event tag ''"},
        {Json::array({Json::array({"Foo"})}), "unsupported event tag 'Foo'"},
        {Json::array({"BlockStored"}), "event is not an array"},
    };
    for (const auto& c : cases) {
        // Each case starts with a fresh index, so nothing an earlier batch did can affect it.
        KvBlockIndex index(100, 30);
        auto r = apply_kv_event_batch(msgpack(batch(c.events)), index);
        ASSERT_FALSE(r) << c.events.dump();
        EXPECT_EQ(r.error(), c.error) << c.events.dump();
    }
    KvBlockIndex index(100, 30);
    EXPECT_EQ(apply_kv_event_batch(msgpack(Json::object({{"a", 1}})), index).error(), "event batch is not an array");
    EXPECT_EQ(apply_kv_event_batch(msgpack(Json::array({1})), index).error(), "event batch has no events array");
    // Here a second element exists but is a number, which is reported just like a missing one.
    EXPECT_EQ(apply_kv_event_batch(msgpack(Json::array({1, 2})), index).error(), "event batch has no events array");
    // 0xc1 is the one lead byte that MessagePack never assigns, so decoding fails on the first
    // byte.
    const std::vector<std::uint8_t> garbage{0xc1, 0x00};
    EXPECT_FALSE(apply_kv_event_batch(garbage, index));
    EXPECT_FALSE(apply_kv_event_batch({}, index));
    // Nested deeper than 1024 levels: refused without decoding it all.
    std::vector<std::uint8_t> deep(5000, 0x91);
    // 0x91 opens an array of one element and 0xc0 is nil, so this is complete, well-formed
    // MessagePack nested 5000 deep. The refusal therefore comes from the depth and not from
    // truncated input.
    deep.push_back(0xc0);
    EXPECT_FALSE(apply_kv_event_batch(deep, index));
    // 1020 levels stay under the limit, so this one decodes and is refused only for its shape: the
    // outer array has a single element.
    std::vector<std::uint8_t> fits(1020, 0x91);
    fits.push_back(0xc0);
    EXPECT_EQ(apply_kv_event_batch(fits, index).error(), "event batch has no events array");
}

TEST(ApplyKvEventBatch, AppliesEventsInOrderAndKeepsThoseBeforeAFailure) {
    KvBlockIndex index(100, 30);
    const std::vector<std::uint32_t> b0{1, 2}, b1{3, 4};
    // Block hashes form a chain: the first block starts from 0 and the next takes its
    // predecessor's hash, so h1 stands for the whole prefix 1, 2, 3, 4.
    const std::uint64_t h0 = hash_token_block(0, b0);
    const std::uint64_t h1 = hash_token_block(h0, b1);
    // Five tokens in blocks of 2 give (1, 2) and (3, 4); token 5 fills no block. The engine hash
    // 11 goes with h0 and "x" with h1.
    auto n = apply_kv_event_batch(msgpack(batch(Json::array({stored({11, "x"}, {1, 2, 3, 4, 5}, 2)}))), index);
    ASSERT_TRUE(n);
    // The result counts events, not blocks: one event stored two blocks.
    EXPECT_EQ(*n, 1u);
    EXPECT_TRUE(index.contains(h0));
    EXPECT_TRUE(index.contains(h1));
    // The string "11" is another engine hash than the integer 11.
    EXPECT_EQ(apply_kv_event_batch(msgpack(batch(Json::array({Json::array({"BlockRemoved", {"11"}})}))), index).value(),
              1u);
    // Removing an engine hash that the index does not know is no error; the event still counts as
    // applied.
    EXPECT_TRUE(index.contains(h0));
    // The removal stays applied although the batch then fails.
    auto r = apply_kv_event_batch(
        msgpack(batch(Json::array({Json::array({"BlockRemoved", {11}}), Json::array({"Bogus"})}))), index);
    EXPECT_FALSE(r);
    EXPECT_FALSE(index.contains(h0));
    // Removing a block does not take the blocks chained after it along.
    EXPECT_TRUE(index.contains(h1));
    EXPECT_EQ(apply_kv_event_batch(msgpack(batch(Json::array({Json::array({"AllBlocksCleared"})}))), index).value(),
              1u);
    EXPECT_EQ(index.block_count(), 0u);
    // An empty batch succeeds with 0 events, which Publisher::warm_up relies on.
    EXPECT_EQ(apply_kv_event_batch(msgpack(batch(Json::array())), index).value(), 0u);
}

TEST(EngineBlockKey, KeepsTypeAndValueApart) {
    EXPECT_NE(engine_block_key(Json(5)), engine_block_key(Json("5")));
    EXPECT_NE(engine_block_key(Json(5)), engine_block_key(Json(5.0)));
    // Joining the elements with bare commas would make these two arrays look the same.
    EXPECT_NE(engine_block_key(Json::array({"a,b"})), engine_block_key(Json::array({"a", "b"})));
    // The same integer in any MessagePack width gives one key.
    const std::vector<std::vector<std::uint8_t>> widths{{0x05}, {0xcc, 0x05}, {0xcd, 0x00, 0x05},
                                                        {0xd0, 0x05}, {0xd3, 0, 0, 0, 0, 0, 0, 0, 0x05}};
    // The unsigned and signed encodings can decode to different Json number kinds, so the key must
    // depend on the integer's value and not on its kind.
    for (const auto& w : widths) EXPECT_EQ(engine_block_key(Json::from_msgpack(w)), engine_block_key(Json(5)));
}

// A publisher bound to a loopback port, sending three-frame messages.
class Publisher {
public:
    explicit Publisher(std::string endpoint = "tcp://127.0.0.1:*") : socket_(ctx_, zmq::socket_type::pub) {
        // Without this, closing could wait for messages that were not delivered yet.
        socket_.set(zmq::sockopt::linger, 0);
        socket_.bind(endpoint);
        // The default endpoint leaves the port to the system, so the real address is known only
        // after the bind.
        endpoint_ = socket_.get(zmq::sockopt::last_endpoint);
    }
    const std::string& endpoint() const { return endpoint_; }

    // Every frame but the last carries sndmore, which makes them one multipart message. The frame
    // count is left to the caller, so tests can send wrong ones.
    void send_frames(const std::vector<std::string>& frames) {
        for (std::size_t i = 0; i < frames.size(); ++i)
            socket_.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
    void send(std::uint64_t seq, const std::vector<std::uint8_t>& payload, const std::string& topic = "kv-events") {
        std::string s(8, '\0');
        // Writes the sequence number big-endian in 8 bytes. For 258 the shift is 8 at i = 6,
        // giving 1, and 0 at i = 7, giving 2; the bytes before them are 0.
        for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(seq >> (8 * (7 - i)));
        send_frames({topic, s, std::string(payload.begin(), payload.end())});
    }
    // Sends empty batches with rising sequence numbers until the subscriber has applied
    // one (a new subscription misses what was sent before it was made).
    std::uint64_t warm_up(const KvBlockIndex& index, std::uint64_t seq) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        // The index's last_event_ms must be 0 on entry, otherwise nothing is sent. The returned
        // number is the next unused one, so a caller that goes on from it leaves no gap.
        while (index.last_event_ms() == 0 && std::chrono::steady_clock::now() < until) {
            send(seq++, msgpack(batch(Json::array())));
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_NE(index.last_event_ms(), 0u);
        return seq;
    }

private:
    // Declared before the socket so that it is destroyed after it; closing a context waits for its
    // sockets to be closed.
    zmq::context_t ctx_;
    zmq::socket_t socket_;
    std::string endpoint_;
};

// Runs one subscriber for the life of a test. The member initialisers fill the shared objects
// before the constructor body hands them over. The destructor requests the stop without waiting
// for it.
struct Subscribed {
    std::shared_ptr<metrics::GatewayMetrics> metrics = std::make_shared<metrics::GatewayMetrics>();
    std::shared_ptr<KvBlockIndex> index = std::make_shared<KvBlockIndex>(1000, 30);
    std::shared_ptr<net::StopSignal> stop = std::make_shared<net::StopSignal>();
    explicit Subscribed(const std::string& endpoint, std::chrono::milliseconds retry = 2000ms) {
        spawn_kv_event_subscriber(KvSubscriberSettings{"vllm-a", endpoint, "kv-events", retry}, index, metrics, stop);
    }
    ~Subscribed() { stop->request(); }
    std::uint64_t get(metrics::Counter c) const { return metrics->get(c); }
};

TEST(KvEventSubscriber, AppliesPublishedBatchesAndCountsEvents) {
    Publisher pub;
    Subscribed sub(pub.endpoint());
    // The first number received is 100 or higher; joining a stream in the middle is no gap, as the
    // zero failure count at the end confirms.
    std::uint64_t seq = pub.warm_up(*sub.index, 100);
    const std::uint64_t events_before = sub.get(metrics::Counter::kv_events_total);
    pub.send(seq++, msgpack(batch(Json::array({stored({1, 2}, {1, 2, 3, 4, 5, 6}, 3)}))));
    const std::vector<std::uint32_t> prompt{1, 2, 3, 4, 5, 6};
    // The index can show the blocks before the subscriber has counted the event.
    ASSERT_TRUE(eventually([&] {
        return sub.index->block_count() == 2 && sub.get(metrics::Counter::kv_events_total) == events_before + 1;
    }));
    EXPECT_FLOAT_EQ(sub.index->prefix_overlap(prompt), 1.0f);

    // Another topic is filtered by the subscription.
    pub.send(seq, msgpack(batch(Json::array({Json::array({"AllBlocksCleared"})}))), "other-topic");
    // Garbage: wrong frame counts, a 7-byte sequence, an undecodable payload.
    pub.send_frames({"kv-events", "12345678"});
    pub.send_frames({"kv-events", "1234567", "x"});
    // The message on the other topic used this number without advancing it. The subscriber never
    // sees that message, so advancing would have looked like a gap.
    pub.send(seq++, {0xc1});
    ASSERT_TRUE(eventually([&] { return sub.get(metrics::Counter::kv_events_malformed_total) == 3; }));
    // The clear on the other topic was sent before the malformed messages on the same socket, so
    // had it passed the filter, the index would be empty by now.
    EXPECT_EQ(sub.index->block_count(), 2u);
    EXPECT_EQ(sub.get(metrics::Counter::kv_event_stream_failures_total), 0u);
}

TEST(KvEventSubscriber, ASequenceGapClearsTheIndexAndTheFeedGoesOn) {
    Publisher pub;
    Subscribed sub(pub.endpoint());
    std::uint64_t seq = pub.warm_up(*sub.index, 5);
    pub.send(seq++, msgpack(batch(Json::array({stored({1}, {1, 2, 3}, 3)}))));
    ASSERT_TRUE(eventually([&] { return sub.index->block_count() == 1; }));

    // If warm_up returned 8, the block above went out as 8 and the next message carries 10 where 9
    // is due.
    ++seq;  // one message lost
    pub.send(seq++, msgpack(batch(Json::array({stored({2}, {7, 8, 9}, 3)}))));
    ASSERT_TRUE(eventually([&] { return sub.get(metrics::Counter::kv_event_stream_failures_total) == 1; }));
    ASSERT_TRUE(eventually([&] { return sub.index->block_count() == 1 && sub.index->last_event_ms() != 0; }));
    // The block count is 1 both before and after the gap, so only the hashes tell the old block
    // from the new one.
    EXPECT_FALSE(sub.index->contains(hash_token_block(0, std::vector<std::uint32_t>{1, 2, 3})));
    // This batch is sent once, so the message that reveals the gap must itself be applied after
    // the clear.
    EXPECT_TRUE(sub.index->contains(hash_token_block(0, std::vector<std::uint32_t>{7, 8, 9})));

    // Later events keep coming in: one gap does not switch the feed off.
    pub.send(seq++, msgpack(batch(Json::array({stored({3}, {4, 5, 6}, 3)}))));
    ASSERT_TRUE(eventually([&] { return sub.index->block_count() == 2; }));
    EXPECT_EQ(sub.get(metrics::Counter::kv_event_stream_failures_total), 1u);
}

TEST(KvEventSubscriber, APublisherRestartResynchronises) {
    auto pub = std::make_unique<Publisher>();
    // A copy, since the publisher that owns the string is destroyed before the address is used
    // again.
    const std::string endpoint = pub->endpoint();
    Subscribed sub(endpoint);
    std::uint64_t seq = pub->warm_up(*sub.index, 40);
    pub->send(seq++, msgpack(batch(Json::array({stored({1}, {1, 2, 3}, 3)}))));
    ASSERT_TRUE(eventually([&] { return sub.index->block_count() == 1; }));

    // The engine restarts on the same port, its sequence starting at 0 again.
    pub.reset();
    // The old publisher has to be gone first, because its socket holds the port.
    pub = std::make_unique<Publisher>(endpoint);
    // Still non-zero from the first engine; without the reset warm_up would return at once without
    // sending anything.
    sub.index->last_event_ms().store(0);
    seq = pub->warm_up(*sub.index, 0);
    // The warm-up batches are empty, so only a clear can have brought the count from 1 to 0.
    EXPECT_EQ(sub.index->block_count(), 0u);  // the old engine's blocks are gone
    EXPECT_GE(sub.get(metrics::Counter::kv_event_stream_failures_total), 1u);
    pub->send(seq++, msgpack(batch(Json::array({stored({9}, {4, 5, 6}, 3)}))));
    ASSERT_TRUE(eventually([&] { return sub.index->block_count() == 1; }));
}

TEST(KvEventSubscriber, AnUnusableEndpointRetriesAndCounts) {
    // The short retry keeps the test quick: two waits of the default 2000 ms would take 4 s of the
    // 5 s that eventually allows. Three failures show that the subscriber keeps trying after the
    // first.
    Subscribed sub("not-an-endpoint", 20ms);
    ASSERT_TRUE(eventually([&] { return sub.get(metrics::Counter::kv_event_stream_failures_total) >= 3; }));
    EXPECT_EQ(sub.index->block_count(), 0u);
}

}  // namespace
}  // namespace zarvex::gateway
