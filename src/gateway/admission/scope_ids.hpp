#pragma once
// The request's tenant ids, one per quota scope, as budgets and rate limits match them.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/access_records.hpp"
#include "core/text/join.hpp"

namespace zarvex::gateway::admission {

using core::config::QuotaScope;

// Organisation, team, project, key, business unit and customer ids in `QuotaScope` order;
// an empty id means the request has no id at that scope. The ids are views of texts that
// the ids keep alive: the resolved key's own record (a copy shares it, copying no text),
// or texts of their own. All empty without a key.
struct ScopeIds {
    using Texts = std::array<std::string, 6>;

    ScopeIds() = default;
    // Views of texts that `owner` holds and never changes.
    ScopeIds(std::shared_ptr<const void> owner, const std::array<std::string_view, 6>& ids)
        : ids(ids), owner(std::move(owner)) {}
    // Copies of `texts`, held by the ids themselves.
    explicit ScopeIds(Texts texts) {
        auto own = std::make_shared<const Texts>(std::move(texts));
        for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = (*own)[i];
        owner = std::move(own);
    }

    std::string_view at(QuotaScope scope) const { return ids[static_cast<std::size_t>(scope)]; }
    bool operator==(const ScopeIds& other) const { return ids == other.ids; }

    std::array<std::string_view, 6> ids{};
    std::shared_ptr<const void> owner;  // keeps the texts `ids` views alive
};

// "org", "team", ... as the scope is written in Redis keys.
inline std::string_view quota_scope_key_text(QuotaScope scope) {
    return core::config::EnumTraits<QuotaScope>::texts[static_cast<std::size_t>(scope)];
}

// A Redis counter key: the parts joined by ':', built in place (on the heap only when
// longer than the room), so a key that only goes into a command is never a string of its own.
class CounterKey {
public:
    explicit CounterKey(std::span<const std::string_view> parts) : size_(core::text::joined_size(parts)) {
        char* at = room_;
        if (size_ > sizeof room_) {
            big_.resize(size_);
            at = big_.data();
        }
        core::text::join_into(at, ':', parts);
    }
    CounterKey(const CounterKey&) = delete;
    CounterKey& operator=(const CounterKey&) = delete;

    std::string_view text() const { return big_.empty() ? std::string_view(room_, size_) : std::string_view(big_); }

private:
    char room_[128];
    std::size_t size_ = 0;
    std::string big_;
};

// The rules of `rules` (budgets or rate limits, anything with `scope` and `id`), in their
// order, whose id equals the request's id at their scope; never one whose scope id is empty:
// each given to `visit`, or all in a list.
template <class Rule, class Visit>
void for_each_applicable(const std::vector<Rule>& rules, const ScopeIds& ids, Visit&& visit) {
    for (const Rule& rule : rules) {
        const std::string_view id = ids.at(rule.scope);
        if (!id.empty() && id == rule.id) visit(rule);
    }
}
template <class Rule>
std::vector<const Rule*> applicable_rules(const std::vector<Rule>& rules, const ScopeIds& ids) {
    std::vector<const Rule*> out;
    for_each_applicable(rules, ids, [&](const Rule& rule) { out.push_back(&rule); });
    return out;
}

// The same kept in place when they are a few (as a request's mostly are), else in a list.
template <class Rule>
class ApplicableRules {
public:
    ApplicableRules(const std::vector<Rule>& rules, const ScopeIds& ids) {
        for_each_applicable(rules, ids, [&](const Rule& rule) {
            if (size_ < kKept) {
                kept_[size_] = &rule;
            } else {
                if (more_.empty()) more_.assign(kept_.begin(), kept_.end());
                more_.push_back(&rule);
            }
            ++size_;
        });
    }
    ApplicableRules(const ApplicableRules&) = delete;
    ApplicableRules& operator=(const ApplicableRules&) = delete;

    std::span<const Rule* const> rules() const {
        return more_.empty() ? std::span<const Rule* const>(kept_.data(), size_) : std::span<const Rule* const>(more_);
    }
    bool empty() const { return size_ == 0; }

private:
    static constexpr std::size_t kKept = 4;
    std::array<const Rule*, kKept> kept_{};
    std::size_t size_ = 0;
    std::vector<const Rule*> more_;
};

}  // namespace zarvex::gateway::admission
