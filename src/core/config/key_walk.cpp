/*
 * Tracks the dotted path of the place being visited in a TOML tree and records keys that a table
 * does not know, each with a close known key as a suggestion. One `path_` string serves the whole
 * walk: `member` and `element` extend it and hand back a `Step` whose destructor cuts it to its
 * earlier length. Steps must therefore end in the reverse order of their creation, which scoped
 * locals guarantee.
 */
#include "core/config/key_walk.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zarvex::core::config {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_bare_key(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Edit distance where swapping two neighbours counts as one edit (optimal string alignment).
std::size_t edit_distance(std::string_view a, std::string_view b) {
    const std::size_t n = b.size();
    // Three rows are enough: `before` is the row for i-2, which only a swap needs, `last` is i-1
    // and `row` is being filled.
    std::vector<std::size_t> before(n + 1), last(n + 1), row(n + 1);
    for (std::size_t j = 0; j <= n; ++j) last[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= n; ++j) {
            const std::size_t cost = ascii_lower(a[i - 1]) == ascii_lower(b[j - 1]) ? 0 : 1;
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + cost});
            if (i > 1 && j > 1 && ascii_lower(a[i - 1]) == ascii_lower(b[j - 2]) &&
                ascii_lower(a[i - 2]) == ascii_lower(b[j - 1]))
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        // After both swaps `row` holds the oldest buffer, whose stale cells the next round
        // overwrites.
        std::swap(before, last);
        std::swap(last, row);
    }
    return last[n];
}

bool is_section(const TomlValue& v) {
    if (v.kind == TomlValue::Kind::Table) return true;
    return v.kind == TomlValue::Kind::Array && !v.array.empty() &&
           std::all_of(v.array.begin(), v.array.end(),
                       [](const TomlValue& e) { return e.kind == TomlValue::Kind::Table; });
}

}  // namespace

std::string nearest_known_key(std::string_view key, const std::vector<std::string_view>& known) {
    // For "require_auht" (12 characters) the limit is 4, and "require_auth" is one swap away, so
    // it is suggested.
    const std::size_t limit = std::max<std::size_t>(1, key.size() / 3);
    std::string_view best;
    // Starting one above the limit rejects anything farther, and the strict comparison below keeps
    // the first of equally close keys.
    std::size_t best_distance = limit + 1;
    for (std::string_view k : known) {
        const std::size_t d = edit_distance(key, k);
        if (d < best_distance) {
            best = k;
            best_distance = d;
        }
    }
    return std::string(best);
}

void KeyWalk::append_key(std::string_view key) {
    if (!path_.empty()) path_ += '.';
    if (is_bare_key(key)) {
        path_ += key;
        return;
    }
    path_ += '"';
    for (char c : key) {
        // Escaping quotes and backslashes keeps the end of a quoted key unambiguous, as does
        // quoting a key that contains a dot.
        if (c == '"' || c == '\\') path_ += '\\';
        path_ += c;
    }
    path_ += '"';
}

KeyWalk::Step KeyWalk::member(std::string_view key) {
    const std::size_t size = path_.size();
    append_key(key);
    return Step(*this, size);
}

KeyWalk::Step KeyWalk::element(std::size_t index) {
    const std::size_t size = path_.size();
    path_ += fmt::format("[{}]", index);
    return Step(*this, size);
}

void KeyWalk::unknown(const TomlMember& member, const std::vector<std::string_view>& known) {
    // The step must live until the path is copied into the entry; its end then restores the
    // parent's path.
    const Step step = this->member(member.first);
    found_.push_back(UnknownKey{path_, nearest_known_key(member.first, known), is_section(member.second),
                                member.second.line, member.second.column});
}

}  // namespace zarvex::core::config
