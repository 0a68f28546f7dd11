/*
 * Follows vLLM KV cache events over a ZeroMQ SUB socket and mirrors them into a KvBlockIndex. A
 * thread runs run_subscriber, which passes each multipart message to
 * KvEventStream::handle_message; that checks the sequence number and gives the payload to
 * apply_kv_event_batch, which decodes MessagePack and applies the events one by one. After a
 * sequence gap or a repeated subscription the index is emptied and fills again from later events.
 * Its timestamp moves forward only after a whole batch has been applied.
 */
#include "gateway/signals/kv_event_subscriber.hpp"

#include <algorithm>
#include <string_view>
#include <thread>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "core/logging.hpp"
#include "core/text/utf8.hpp"
#include "gateway/signals/cache_telemetry.hpp"

namespace zarvex::gateway::signals {

namespace {

constexpr const char* kTelemetryTarget = "zarvex_gateway::cache_telemetry";
// The error text in decode_msgpack spells this number out, so the two must change together.
constexpr std::size_t kMaxDepth = 1024;
constexpr std::string_view kClearTag = "AllBlocksCleared";

using Json = nlohmann::json;

// A first pass over the MessagePack value that only checks its nesting, so the decoder
// (which recurses once per level) never meets a value deeper than the limit.
struct DepthCheck : nlohmann::json_sax<Json> {
    std::size_t depth = 0;
    bool too_deep = false;
    bool open() {
        // 1024 nested levels pass and the 1025th stops the parser. The end handlers count back
        // down, so only nesting adds up: [[1],[2]] reaches depth 2, not 3.
        if (++depth > kMaxDepth) {
            too_deep = true;
            return false;
        }
        return true;
    }
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override {
        --depth;
        return true;
    }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override {
        --depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }
    std::string error;
};

// Parses twice: first through DepthCheck without building a value, then into the Json tree. Both
// passes ignore bytes after the first value and must keep the same strict setting to judge the
// same input.
core::Result<Json, std::string> decode_msgpack(std::span<const std::uint8_t> payload) {
    DepthCheck check;
    const bool ok = Json::sax_parse(payload.begin(), payload.end(), &check, Json::input_format_t::msgpack,
                                    /*strict=*/false);
    if (check.too_deep) return core::make_err(std::string("MessagePack value nested deeper than 1024 levels"));
    if (!ok) return core::make_err(check.error.empty() ? std::string("malformed MessagePack value") : check.error);
    try {
        return Json::from_msgpack(payload.begin(), payload.end(), /*strict=*/false);
    } catch (const Json::exception& e) {
        return core::make_err(std::string(e.what()));
    }
}

// Writes a value as tagged text. Strings and binary carry their length, so a comma or bracket
// inside them can't be taken for structure: an array of 7 and the string a,b becomes [i7,s3:a,b,].
// Signed and unsigned integers share the tag i, so a number gives the same key however the decoder
// stored it.
void append_key(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: out += 'n'; return;
        case Json::value_t::boolean: out += v.get<bool>() ? "t" : "f"; return;
        case Json::value_t::number_integer: out += 'i' + std::to_string(v.get<std::int64_t>()); return;
        case Json::value_t::number_unsigned: out += 'i' + std::to_string(v.get<std::uint64_t>()); return;
        case Json::value_t::number_float: out += 'd' + v.dump(); return;
        case Json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            out += 's' + std::to_string(s.size()) + ':' + s;
            return;
        }
        case Json::value_t::binary: {
            const auto& b = v.get_binary();
            out += 'b' + std::to_string(b.size()) + ':';
            out.append(b.begin(), b.end());
            return;
        }
        case Json::value_t::array:
            out += '[';
            for (const auto& e : v) {
                append_key(out, e);
                out += ',';
            }
            out += ']';
            return;
        case Json::value_t::object:
            out += '{';
            for (const auto& [k, e] : v.items()) {
                out += 's' + std::to_string(k.size()) + ':' + k + '=';
                append_key(out, e);
                out += ',';
            }
            out += '}';
            return;
        case Json::value_t::discarded: out += '?'; return;
    }
}

std::vector<std::string> engine_keys_of(const Json& hashes) {
    std::vector<std::string> keys;
    keys.reserve(hashes.size());
    for (const auto& h : hashes) keys.push_back(engine_block_key(h));
    return keys;
}

// An integer within 0..max of an integer value.
std::optional<std::uint64_t> integer_in(const Json& v, std::uint64_t max) {
    // Tested first because is_number_integer is also true for unsigned values, and reading one
    // above the int64 maximum as signed would change it. With a maximum of 4294967295, that number
    // passes while 4294967296 and -1 give nothing.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= max) return u;
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i >= 0 && static_cast<std::uint64_t>(i) <= max) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

// Applies one event, an array with its tag first. BlockStored uses elements 1 (hashes), 3 (token
// ids) and 4 (block size) and ignores others. All checks come before the call on the index, so a
// refused event changes nothing.
core::Result<void, std::string> apply_event(const Json& event, balancer::KvBlockIndex& index) {
    auto fail = [](std::string text) { return core::Result<void, std::string>(core::make_err(std::move(text))); };
    if (!event.is_array()) return fail("event is not an array");
    std::string tag;
    if (!event.empty() && event[0].is_string() && core::text::is_valid_utf8(event[0].get_ref<const std::string&>()))
        tag = event[0].get<std::string>();
    if (tag == "BlockStored") {
        if (event.size() < 2 || !event[1].is_array()) return fail("BlockStored block_hashes missing");
        if (event.size() < 4 || !event[3].is_array()) return fail("BlockStored token_ids missing");
        std::vector<std::uint32_t> tokens;
        tokens.reserve(event[3].size());
        for (const auto& t : event[3]) {
            auto v = integer_in(t, 0xFFFFFFFFull);
            if (!v) return fail("BlockStored token_ids malformed");
            tokens.push_back(static_cast<std::uint32_t>(*v));
        }
        std::optional<std::uint64_t> block_size;
        if (event.size() > 4) block_size = integer_in(event[4], std::numeric_limits<std::uint64_t>::max());
        if (!block_size || *block_size == 0) return fail("BlockStored block_size malformed");
        const std::vector<std::string> keys = engine_keys_of(event[1]);
        index.store_blocks(keys, tokens, *block_size);
        return {};
    }
    if (tag == "BlockRemoved") {
        if (event.size() < 2 || !event[1].is_array()) return fail("BlockRemoved block_hashes missing");
        const std::vector<std::string> keys = engine_keys_of(event[1]);
        index.remove_blocks(keys);
        return {};
    }
    if (tag == kClearTag) {
        index.clear_blocks();
        return {};
    }
    return fail("unsupported event tag '" + tag + "'");
}

}  // namespace

// Stored and removed hashes both pass through here, which lets a removal name the same key its
// store used.
std::string engine_block_key(const nlohmann::json& value) {
    std::string out;
    append_key(out, value);
    return out;
}

core::Result<std::size_t, std::string> apply_kv_event_batch(std::span<const std::uint8_t> payload,
                                                            balancer::KvBlockIndex& index) {
    auto decoded = decode_msgpack(payload);
    if (!decoded) return core::make_err(decoded.error());
    const Json& batch = *decoded;
    if (!batch.is_array()) return core::make_err(std::string("event batch is not an array"));
    if (batch.size() < 2 || !batch[1].is_array()) return core::make_err(std::string("event batch has no events array"));
    // Events take effect in order and the first refused one ends the batch; those before it stay
    // applied. An empty list succeeds with 0.
    for (const auto& event : batch[1]) {
        if (auto ok = apply_event(event, index); !ok) return core::make_err(ok.error());
    }
    return batch[1].size();
}

void KvEventStream::subscribed() {
    // Forgetting the last number lets the first message of a new subscription carry any sequence.
    // From the second subscription on, the index is emptied too, since events sent in between may
    // not have been received.
    last_sequence_.reset();
    if (subscribed_before_) resync();
    subscribed_before_ = true;
}

void KvEventStream::resync() {
    index_->clear_blocks();
    index_->last_event_ms().store(0, std::memory_order_release);
}

void KvEventStream::handle_message(const std::vector<std::string>& frames) {
    // A message is three frames: the second is the 8-byte sequence and the third the payload,
    // while the first isn't read here.
    if (frames.size() != 3 || frames[1].size() != 8) {
        count(metrics::Counter::kv_events_malformed_total);
        return;
    }
    std::uint64_t seq = 0;
    // Big-endian: six zero bytes followed by 01 02 give 1 * 256 + 2 = 258.
    for (unsigned char b : frames[1]) seq = (seq << 8) | b;
    // Anything but the next number counts as a gap, a repeat included. After 7, a 9 empties the
    // index, and batch 9 is then applied to the empty one.
    if (last_sequence_ && seq != *last_sequence_ + 1) {
        // Events were lost: what the index holds can no longer be trusted.
        resync();
        count(metrics::Counter::kv_event_stream_failures_total);
    }
    // Stored before the payload is decoded, so a malformed payload doesn't make the next message
    // look like a gap.
    last_sequence_ = seq;
    const auto& payload = frames[2];
    auto applied = apply_kv_event_batch(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), *index_);
    if (!applied) {
        count(metrics::Counter::kv_events_malformed_total);
        core::log_debug(kTelemetryTarget, "ignored malformed vLLM KV event",
                        {{"provider", provider_}, {"error", applied.error()}});
        return;
    }
    index_->last_event_ms().store(unix_now_ms(), std::memory_order_release);
    count(metrics::Counter::kv_events_total, *applied);
}

namespace {

// One context for every subscriber of the process; never destroyed, so that a process
// ending with subscribers still running does not wait for their sockets.
zmq::context_t& zmq_context() {
    // Initialised once even when several subscriber threads arrive together. A ZeroMQ context may
    // be shared between threads but a socket may not, so each thread opens its own.
    static zmq::context_t* ctx = new zmq::context_t(1);
    return *ctx;
}

constexpr int kReceiveSliceMs = 250;

void run_subscriber(const KvSubscriberSettings& settings, KvEventStream& stream, net::StopSignal& stop) {
    while (!stop.requested()) {
        try {
            zmq::socket_t socket(zmq_context(), zmq::socket_type::sub);
            socket.set(zmq::sockopt::linger, 0);
            socket.set(zmq::sockopt::rcvtimeo, kReceiveSliceMs);
            socket.connect(settings.endpoint);
            socket.set(zmq::sockopt::subscribe, settings.topic);
            // Has to come before the first receive, as it resets the sequence and may empty the
            // index. ZeroMQ restores a dropped connection by itself without an exception, so
            // losses there show up only as a sequence gap.
            stream.subscribed();
            std::vector<zmq::message_t> parts;
            std::vector<std::string> frames;
            while (!stop.requested()) {
                parts.clear();
                auto got = zmq::recv_multipart(socket, std::back_inserter(parts));
                if (!got) continue;  // nothing within the slice
                frames.clear();
                for (const auto& m : parts) frames.emplace_back(static_cast<const char*>(m.data()), m.size());
                stream.handle_message(frames);
            }
            return;
        } catch (const zmq::error_t&) {
            // connect, subscribe or receive failed
        }
        stream.stream_failed();
        stop.block_for(settings.retry_delay);
    }
}

}  // namespace

void spawn_kv_event_subscriber(KvSubscriberSettings settings, std::shared_ptr<balancer::KvBlockIndex> index,
                               std::shared_ptr<metrics::GatewayMetrics> metrics, std::shared_ptr<net::StopSignal> stop) {
    // The receive blocks, so it gets a thread of its own. Being detached, the thread must own all
    // it uses, which is why settings, index, metrics and stop signal are moved into the closure.
    std::thread([settings = std::move(settings), index = std::move(index), metrics = std::move(metrics),
                 stop = std::move(stop)]() mutable {
        KvEventStream stream(settings.provider, std::move(index), std::move(metrics));
        run_subscriber(settings, stream, *stop);
    }).detach();
}

}  // namespace zarvex::gateway::signals
