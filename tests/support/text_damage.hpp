#pragma once
// Random damage to a text for tests that hold two readers to the same verdicts: one to
// three edits, each a byte replaced or inserted from `alphabet`, or a few bytes erased.

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace zarvex::test {

inline std::string damaged(std::string text, std::mt19937& rng, std::string_view alphabet) {
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = rng() % text.size();
        const char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
            case 0: text[at] = c; break;
            case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
            default: text.erase(at, 1 + rng() % 4); break;
        }
    }
    return text;
}

}  // namespace zarvex::test
