#pragma once
// A concurrent map from a tuple of label values to one series value.
//
// The series live in a `net::ShardedMap`. Finding an existing series takes one shard's
// shared lock for the lookup only; the series value itself is updated without any lock (its
// members are atomics), so concurrent requests that count into the same series never wait on
// each other. A new series takes the shard's exclusive lock once. Series are never removed,
// so a reference to a value stays valid for the family's life; each worker keeps the last
// few series it used, so that the common case takes no lock at all (the shard's lock word
// would otherwise be written by every core on every request).

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/async/sharded_map.hpp"
#include "net/async/worker_local.hpp"

namespace zarvex::telemetry {

template <class V, std::size_t Arity>
class LabelledFamily {
public:
    using Labels = std::array<std::string, Arity>;

    LabelledFamily() = default;
    LabelledFamily(const LabelledFamily&) = delete;
    LabelledFamily& operator=(const LabelledFamily&) = delete;

    // The series of these label values, created on first use.
    V& get(const std::array<std::string_view, Arity>& labels) {
        auto& recent = net::worker_local<RecentSeries>();
        V** kept = recent.find([&](const SeriesKey& s) { return s.family == serial_ && key_is(s.labels, labels); });
        if (kept) return **kept;
        std::string& key = recent.key_text;
        encode_key(key, labels);
        return find_series(std::string_view(key), labels);
    }

    // Every series with its label values, sorted by label values (a stable page order).
    std::vector<std::pair<Labels, const V*>> series() const {
        std::vector<std::pair<Labels, const V*>> out;
        map_.for_each([&](const std::string&, const std::unique_ptr<Entry>& e) { out.emplace_back(e->labels, &e->value); });
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return out;
    }

    std::size_t size() const { return map_.size(); }

private:
    struct Entry {
        Labels labels;
        V value;
    };
    // Keyed by the family's serial number, never its address: a family destroyed and another
    // made in its place must not find the old one's series.
    struct SeriesKey {
        std::uint64_t family = 0;
        std::string labels;
    };
    // The last few series each worker used, of any family of these types, and the room in
    // which it writes the key text of the labels it looks up.
    struct RecentSeries : net::WorkerCache<SeriesKey, V*, 4> {
        std::string key_text;
    };
    static std::uint64_t next_serial() {
        static std::atomic<std::uint64_t> serial{0};
        return serial.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    // The series of key `k` from the map, then kept among this worker's recent ones. Out of
    // line, so that a recent series is found on a short path.
    [[gnu::noinline]] V& find_series(std::string_view k, const std::array<std::string_view, Arity>& labels) {
        auto& entry = map_.get_or_emplace(
            k, [&] { return std::string(k); },
            [&] {
                auto e = std::make_unique<Entry>();
                for (std::size_t i = 0; i < Arity; ++i) e->labels[i] = std::string(labels[i]);
                return e;
            });
        net::worker_local<RecentSeries>().keep(SeriesKey{serial_, std::string(k)}, &entry->value);
        return entry->value;
    }

    // Whether the `n` bytes at `a` and `b` are equal: a label is a short text, compared in a
    // few loads of its ends rather than through a call to memcmp.
    static bool same_bytes(const char* a, const char* b, std::size_t n) {
        if (n > 16) return std::memcmp(a, b, n) == 0;
        if (n >= 8) return load<std::uint64_t>(a) == load<std::uint64_t>(b) &&
                           load<std::uint64_t>(a + n - 8) == load<std::uint64_t>(b + n - 8);
        if (n >= 4) return load<std::uint32_t>(a) == load<std::uint32_t>(b) &&
                           load<std::uint32_t>(a + n - 4) == load<std::uint32_t>(b + n - 4);
        // Up to three bytes: the first, the middle and the last are all of them.
        return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
    }
    template <class Word>
    static Word load(const char* p) {
        Word w;
        std::memcpy(&w, p, sizeof w);
        return w;
    }

    // Whether `key` is the encoding of `labels` (compared in place, without encoding them).
    // Once the whole length agrees, each prefix that matches its label keeps the next one
    // inside the key.
    static bool key_is(std::string_view key, const std::array<std::string_view, Arity>& labels) {
        std::size_t total = 4 * Arity;
        for (std::string_view l : labels) total += l.size();
        if (key.size() != total) return false;
        const char* at = key.data();
        for (std::string_view l : labels) {
            std::uint32_t n;
            std::memcpy(&n, at, 4);
            if (n != l.size() || !same_bytes(at + 4, l.data(), l.size())) return false;
            at += 4 + l.size();
        }
        return true;
    }

    // Length-prefixed label values: unambiguous for any bytes a label may hold. Flattened, so
    // the appends stay inline whatever else the including file has GCC inline.
    [[gnu::flatten]] static void encode_key(std::string& key, const std::array<std::string_view, Arity>& labels) {
        key.clear();
        for (std::string_view l : labels) {
            const auto n = static_cast<std::uint32_t>(l.size());
            char len[4];
            std::memcpy(len, &n, 4);
            key.append(len, 4);
            key.append(l);
        }
    }

    const std::uint64_t serial_ = next_serial();
    net::ShardedMap<std::string, std::unique_ptr<Entry>, KeyHash, std::equal_to<>> map_;
};

}  // namespace zarvex::telemetry
