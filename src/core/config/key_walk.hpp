#pragma once
// The keys of a configuration file that no reader looks at.
//
// The readers skip a key that their record's table does not list. `KeyWalk` goes through
// a TOML tree beside the same tables (each codec's optional `walk_toml`, see codec.hpp)
// and notes every such key with its path from the root, its position and the closest
// known key of its table.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/toml_value.hpp"

namespace zarvex::core::config {

struct UnknownKey {
    std::string path;      // from the root: "server.require_auht", "routes[0].targets[1].wieght"
    std::string nearest;   // the known key of the same table close to it; empty when none is
    bool section = false;  // its value is a table or an array of tables
    std::size_t line = 0;  // where its value starts; 0 when not known
    std::size_t column = 0;

    bool operator==(const UnknownKey&) const = default;
};

// The known key closest to `key` (edit distance with transpositions, ASCII case ignored),
// when it is at most a third of `key`'s length away (one edit for short keys); else empty.
std::string nearest_known_key(std::string_view key, const std::vector<std::string_view>& known);

class KeyWalk {
public:
    // Restores the path when the walk leaves a member or an element.
    class Step {
    public:
        ~Step() { walk_.path_.resize(size_); }
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;

    private:
        friend class KeyWalk;
        Step(KeyWalk& walk, std::size_t size) : walk_(walk), size_(size) {}
        KeyWalk& walk_;
        std::size_t size_;
    };

    // The walk goes into the member `key` of the current table, or element `index` of the
    // current array, until the step ends.
    [[nodiscard]] Step member(std::string_view key);
    [[nodiscard]] Step element(std::size_t index);

    // The member `member` of the current table is none of `known`.
    void unknown(const TomlMember& member, const std::vector<std::string_view>& known);

    std::vector<UnknownKey> take() && { return std::move(found_); }

private:
    void append_key(std::string_view key);

    std::string path_;
    std::vector<UnknownKey> found_;
};

}  // namespace zarvex::core::config
