#pragma once
// Which provider created each stored response that came back through the gateway, so that
// the lifecycle calls of the Responses protocol (retrieve, delete, cancel, input items),
// which name no model, can go back to it.
//
// Entries are keyed by (scope, response id): the scope is the caller's key digest, or
// "anonymous" without a virtual key, so one key never sees another's responses. They are
// written when a create reply's body has been relayed (through the body tap of the
// end-of-response observer), aged out by a time-to-live fixed when the reply arrived, and
// capped in number (the oldest go first). The two limits are cells that snapshots change in
// place. Lookups take one shard's read lock; counting and eviction scan every shard and are
// done only while recording and pruning. The cap is approximate under concurrent
// recorders; the next prune restores it.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/provider_records.hpp"
#include "core/config/server_records.hpp"
#include "gateway/admission/target_slots.hpp"

namespace zarvex::gateway::responses {

using admission::ClockFn;
using admission::MonoInstant;

inline constexpr std::string_view kAnonymousScope = "anonymous";
inline constexpr std::string_view kResponsesCreatePath = "/v1/responses";

enum class ResponseLifecycleOp : std::uint8_t { retrieve, delete_, cancel, input_items };
inline constexpr std::size_t kResponseLifecycleOps = 4;
// Indexed by `ResponseLifecycleOp`.
using ResponseCapabilities = std::array<bool, kResponseLifecycleOps>;

struct ResponseOrigin {
    std::string provider;
    std::string target;
    std::string model;
    std::string response_id;
    std::optional<std::string> api_key_digest;  // sha256_hex of the provider key used
    MonoInstant created_at;
    MonoInstant expires_at;
    ResponseCapabilities capabilities{};

    bool supports(ResponseLifecycleOp op) const { return capabilities[static_cast<std::size_t>(op)]; }
    bool operator==(const ResponseOrigin&) const = default;
};

// An origin whose reply has arrived and whose id is not known yet.
struct PendingResponseOrigin {
    std::string scope;
    std::string provider;
    std::string target;
    std::string model;
    std::optional<std::string> api_key_digest;
    MonoInstant created_at;
    MonoInstant expires_at;
    ResponseCapabilities capabilities{};
};

class ResponseRegistry {
public:
    explicit ResponseRegistry(const core::config::ResponsesConfig& config, ClockFn clock = {});
    ResponseRegistry(const ResponseRegistry&) = delete;
    ResponseRegistry& operator=(const ResponseRegistry&) = delete;

    std::atomic<std::uint64_t>& ttl_secs() { return ttl_secs_; }
    std::atomic<std::uint64_t>& max_entries() { return max_entries_; }
    const std::atomic<std::uint64_t>& ttl_secs() const { return ttl_secs_; }
    const std::atomic<std::uint64_t>& max_entries() const { return max_entries_; }
    MonoInstant now() const { return clock_ ? clock_() : MonoInstant::clock::now(); }

    // Entries held, expired or not (the sum over the shards).
    std::size_t size() const;

private:
    friend std::optional<ResponseOrigin> lookup_response_origin(ResponseRegistry&, std::string_view, std::string_view);
    friend void remove_response_origin(ResponseRegistry&, std::string_view, std::string_view);
    friend void prune_response_registry(ResponseRegistry&, MonoInstant);
    friend void record_response_ids(ResponseRegistry&, const PendingResponseOrigin&, bool, std::string_view);

    struct Key {
        std::string scope;
        std::string id;
        bool operator==(const Key&) const = default;
    };
    struct KeyView {
        std::string_view scope;
        std::string_view id;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(KeyView k) const noexcept;
        std::size_t operator()(const Key& k) const noexcept { return (*this)(KeyView{k.scope, k.id}); }
    };
    struct KeyEq {
        using is_transparent = void;
        static KeyView view(const Key& k) { return {k.scope, k.id}; }
        static KeyView view(KeyView k) { return k; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept {
            return view(a).scope == view(b).scope && view(a).id == view(b).id;
        }
    };
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<Key, ResponseOrigin, KeyHash, KeyEq> entries;
    };
    static constexpr std::size_t kShards = 16;

    Shard& shard_of(KeyView key) { return shards_[KeyHash{}(key) % kShards]; }
    // Removes oldest entries until at most `keep` remain (or none is left).
    void shrink_to(std::uint64_t keep);
    void drop_expired(MonoInstant now);
    void insert(Key key, ResponseOrigin origin);

    std::atomic<std::uint64_t> ttl_secs_;
    std::atomic<std::uint64_t> max_entries_;
    ClockFn clock_;
    std::array<Shard, kShards> shards_;
};

std::shared_ptr<ResponseRegistry> new_response_registry(const core::config::ResponsesConfig& config,
                                                        ClockFn clock = {});

// None while recording is off (a TTL or maximum of 0); otherwise created now, expiring
// now + TTL (the farthest instant when that does not fit the clock).
std::optional<PendingResponseOrigin> prepare_response_origin(const ResponseRegistry& registry, std::string_view scope,
                                                             std::string_view provider, std::string_view target,
                                                             std::string_view model,
                                                             std::optional<std::string> api_key_digest,
                                                             ResponseCapabilities capabilities);

// Finds the id in a finished reply body (the first "data:" event that has one, for an
// event stream) and stores the origin under (scope, id), replacing an entry with that key,
// after pruning and making room. Records nothing for a body without an id, an event
// stream that is not UTF-8, or an origin that expired while the body was relayed.
void record_response_ids(ResponseRegistry& registry, const PendingResponseOrigin& pending, bool event_stream,
                         std::string_view body);

// A string "id", else the string "id" of an object "response"; none otherwise.
std::optional<std::string> find_response_id(const nlohmann::json& value);

// A copy of the live entry; an expired one is removed and answers none.
std::optional<ResponseOrigin> lookup_response_origin(ResponseRegistry& registry, std::string_view scope,
                                                     std::string_view response_id);
void remove_response_origin(ResponseRegistry& registry, std::string_view scope, std::string_view response_id);

// Drops every entry expired at `now`, then the oldest until at most the maximum remain.
void prune_response_registry(ResponseRegistry& registry, MonoInstant now);

// The one-shot body tap that records the reply's id with `record_response_ids`.
std::function<void(std::string_view)> response_id_tap(std::shared_ptr<ResponseRegistry> registry,
                                                      PendingResponseOrigin pending, bool event_stream);

// What the pipeline knows of a reply when it decides whether to remember its id.
struct ReplyOrigin {
    std::string_view endpoint_path;          // the client's endpoint
    std::uint16_t status = 0;                // the upstream reply's status
    std::optional<std::string_view> key_hash;  // the caller's key digest; none: anonymous
    std::string_view provider;
    std::string_view target;
    std::string_view model;                        // the "model" of the client's request
    std::optional<std::string_view> provider_key;  // the provider API key the call used
    bool event_stream = false;                     // the reply is an event stream
};
// The tap for a create reply on exactly "/v1/responses" with a status below 400 while
// recording is on; none otherwise. Capabilities are all on when the provider is of kind
// openai in `providers` (the runtime's, by name), all off for any other kind or an unknown
// provider.
std::optional<std::function<void(std::string_view)>> response_origin_tap(
    const std::shared_ptr<ResponseRegistry>& registry,
    const std::unordered_map<std::string, core::config::ProviderConfig>& providers, const ReplyOrigin& reply);

}  // namespace zarvex::gateway::responses
