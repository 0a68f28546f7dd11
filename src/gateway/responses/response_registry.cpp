#include "gateway/responses/response_registry.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/config/provider_kind.hpp"
#include "core/hash/sha256.hpp"
#include "core/json/access.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"
#include "proxy/translation/json_body.hpp"

namespace zarvex::gateway::responses {
namespace {

std::optional<std::string> find_event_stream_id(std::string_view body) {
    if (!core::text::is_valid_utf8(body)) return std::nullopt;
    while (!body.empty()) {
        const std::size_t lf = body.find('\n');
        std::string_view line = body.substr(0, lf);
        body.remove_prefix(lf == std::string_view::npos ? body.size() : lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with("data:")) continue;
        const std::string_view payload = core::text::trim(line.substr(5));
        if (payload == "[DONE]") continue;
        auto value = proxy::translation::parse_json(payload);
        if (!value) continue;
        if (auto id = find_response_id(*value)) return id;
    }
    return std::nullopt;
}

}  // namespace

std::size_t ResponseRegistry::KeyHash::operator()(KeyView k) const noexcept {
    const std::size_t a = std::hash<std::string_view>{}(k.scope);
    return a ^ (std::hash<std::string_view>{}(k.id) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

ResponseRegistry::ResponseRegistry(const core::config::ResponsesConfig& config, ClockFn clock)
    : ttl_secs_(config.registry_ttl_secs), max_entries_(config.registry_max_entries), clock_(std::move(clock)) {}

std::size_t ResponseRegistry::size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
        std::shared_lock lock(s.mutex);
        n += s.entries.size();
    }
    return n;
}

void ResponseRegistry::drop_expired(MonoInstant now) {
    for (auto& s : shards_) {
        std::unique_lock lock(s.mutex);
        std::erase_if(s.entries, [&](const auto& e) { return e.second.expires_at <= now; });
    }
}

void ResponseRegistry::shrink_to(std::uint64_t keep) {
    struct Aged {
        MonoInstant created_at;
        std::size_t shard;
        Key key;
    };
    while (true) {
        const std::size_t count = size();
        if (count == 0 || count <= keep) return;
        const std::size_t excess = count - static_cast<std::size_t>(keep);
        // The `excess` oldest entries, gathered one shard (one read lock) at a time.
        std::vector<Aged> aged;
        aged.reserve(count);
        for (std::size_t i = 0; i < kShards; ++i) {
            std::shared_lock lock(shards_[i].mutex);
            for (const auto& [key, origin] : shards_[i].entries) aged.push_back({origin.created_at, i, key});
        }
        if (aged.empty()) return;
        const std::size_t n = std::min(excess, aged.size());
        std::nth_element(aged.begin(), aged.begin() + static_cast<std::ptrdiff_t>(n - 1), aged.end(),
                         [](const Aged& a, const Aged& b) { return a.created_at < b.created_at; });
        for (std::size_t i = 0; i < n; ++i) {
            std::unique_lock lock(shards_[aged[i].shard].mutex);
            shards_[aged[i].shard].entries.erase(aged[i].key);
        }
    }
}

void ResponseRegistry::insert(Key key, ResponseOrigin origin) {
    Shard& s = shard_of(KeyView{key.scope, key.id});
    std::unique_lock lock(s.mutex);
    s.entries.insert_or_assign(std::move(key), std::move(origin));
}

std::shared_ptr<ResponseRegistry> new_response_registry(const core::config::ResponsesConfig& config, ClockFn clock) {
    return std::make_shared<ResponseRegistry>(config, std::move(clock));
}

std::optional<PendingResponseOrigin> prepare_response_origin(const ResponseRegistry& registry, std::string_view scope,
                                                             std::string_view provider, std::string_view target,
                                                             std::string_view model,
                                                             std::optional<std::string> api_key_digest,
                                                             ResponseCapabilities capabilities) {
    const std::uint64_t ttl = registry.ttl_secs().load(std::memory_order_relaxed);
    if (ttl == 0 || registry.max_entries().load(std::memory_order_relaxed) == 0) return std::nullopt;
    const MonoInstant now = registry.now();
    PendingResponseOrigin p;
    p.scope = std::string(scope);
    p.provider = std::string(provider);
    p.target = std::string(target);
    p.model = std::string(model);
    p.api_key_digest = std::move(api_key_digest);
    p.created_at = now;
    p.expires_at = admission::saturating_add_secs(now, ttl);
    p.capabilities = capabilities;
    return p;
}

std::optional<std::string> find_response_id(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    if (auto id = core::json::string_member(value, "id")) return std::string(*id);
    if (const auto* response = core::json::member(value, "response"); response && response->is_object()) {
        if (auto id = core::json::string_member(*response, "id")) return std::string(*id);
    }
    return std::nullopt;
}

void record_response_ids(ResponseRegistry& registry, const PendingResponseOrigin& pending, bool event_stream,
                         std::string_view body) {
    std::optional<std::string> id;
    if (event_stream) {
        id = find_event_stream_id(body);
    } else if (auto value = proxy::translation::parse_json(body)) {
        id = find_response_id(*value);
    }
    if (!id) return;
    const MonoInstant now = registry.now();
    if (!(pending.expires_at > now)) return;
    prune_response_registry(registry, now);
    const std::uint64_t max = registry.max_entries().load(std::memory_order_relaxed);
    // A maximum lowered to 0 since the reply arrived switches recording off.
    if (max == 0) return;
    registry.shrink_to(max - 1);
    ResponseOrigin origin{pending.provider,   pending.target,     pending.model,       *id,
                          pending.api_key_digest, pending.created_at, pending.expires_at, pending.capabilities};
    registry.insert(ResponseRegistry::Key{pending.scope, std::move(*id)}, std::move(origin));
}

std::optional<ResponseOrigin> lookup_response_origin(ResponseRegistry& registry, std::string_view scope,
                                                     std::string_view response_id) {
    const ResponseRegistry::KeyView key{scope, response_id};
    auto& s = registry.shard_of(key);
    std::optional<ResponseOrigin> copy;
    {
        std::shared_lock lock(s.mutex);
        auto it = s.entries.find(key);
        if (it == s.entries.end()) return std::nullopt;
        copy = it->second;
    }
    const MonoInstant now = registry.now();
    if (now < copy->expires_at) return copy;
    std::unique_lock lock(s.mutex);
    // Removed only while still expired: a fresh recording of the same id stays.
    auto it = s.entries.find(key);
    if (it != s.entries.end() && it->second.expires_at <= now) s.entries.erase(it);
    return std::nullopt;
}

void remove_response_origin(ResponseRegistry& registry, std::string_view scope, std::string_view response_id) {
    const ResponseRegistry::KeyView key{scope, response_id};
    auto& s = registry.shard_of(key);
    std::unique_lock lock(s.mutex);
    auto it = s.entries.find(key);
    if (it != s.entries.end()) s.entries.erase(it);
}

void prune_response_registry(ResponseRegistry& registry, MonoInstant now) {
    registry.drop_expired(now);
    registry.shrink_to(registry.max_entries().load(std::memory_order_relaxed));
}

std::function<void(std::string_view)> response_id_tap(std::shared_ptr<ResponseRegistry> registry,
                                                      PendingResponseOrigin pending, bool event_stream) {
    return [registry = std::move(registry), pending = std::move(pending), event_stream](std::string_view body) {
        if (registry) record_response_ids(*registry, pending, event_stream, body);
    };
}

std::optional<std::function<void(std::string_view)>> response_origin_tap(
    const std::shared_ptr<ResponseRegistry>& registry,
    const std::unordered_map<std::string, core::config::ProviderConfig>& providers, const ReplyOrigin& reply) {
    if (!registry || reply.endpoint_path != kResponsesCreatePath || reply.status >= 400) return std::nullopt;
    ResponseCapabilities capabilities{};
    auto provider = providers.find(std::string(reply.provider));
    if (provider != providers.end() && provider->second.kind == core::config::ProviderKind::openai) {
        capabilities.fill(true);
    }
    std::optional<std::string> digest;
    if (reply.provider_key) digest = core::hash::sha256_hex(*reply.provider_key);
    auto pending = prepare_response_origin(*registry, reply.key_hash.value_or(kAnonymousScope), reply.provider,
                                           reply.target, reply.model, std::move(digest), capabilities);
    if (!pending) return std::nullopt;
    return response_id_tap(registry, std::move(*pending), reply.event_stream);
}

}  // namespace zarvex::gateway::responses
