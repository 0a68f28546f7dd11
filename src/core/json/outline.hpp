#pragma once
// A JSON document checked and outlined without building its value tree.
//
// `outline_document` accepts exactly what `PullReader::read_value` followed by `finish`
// accepts (the same refusals and nesting budget), tells whether some object repeats a
// member name, and, for an object document, where each top-level member's value starts.
// A caller that only needs a few top-level members reads them from there and skips the
// tree, which costs most of a parse in allocations.

#include <cstddef>
#include <forward_list>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/pull_reader.hpp"
#include "core/result.hpp"

namespace zarvex::core::json {

struct DocumentOutline {
    struct Member {
        std::string_view name;     // decoded; into the input or `names_`
        std::size_t value_offset;  // where the value starts in the input (whitespace may lead)
        ValueKind kind;
    };

    // A list of members that keeps the first `kRoom` in place, so that the usual request
    // takes no allocation; past them, all of them on the heap.
    class Members {
    public:
        static constexpr std::size_t kRoom = 16;

        Members() noexcept {}
        Members(Members&& other) noexcept {
            if (other.size_ != 0) take(other);
        }
        Members(const Members& other) { copy(other); }
        Members& operator=(Members&& other) noexcept {
            if (this != &other) take(other);
            return *this;
        }
        Members& operator=(const Members& other) {
            if (this != &other) copy(other);
            return *this;
        }

        const Member* begin() const { return data_; }
        const Member* end() const { return data_ + size_; }
        std::reverse_iterator<const Member*> rbegin() const { return std::reverse_iterator<const Member*>(end()); }
        std::reverse_iterator<const Member*> rend() const { return std::reverse_iterator<const Member*>(begin()); }
        std::size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        const Member& operator[](std::size_t i) const { return data_[i]; }

        void push_back(const Member& member) { emplace_back(member.name, member.value_offset, member.kind); }
        // Written field by field where it goes, with no member built first.
        void emplace_back(std::string_view name, std::size_t value_offset, ValueKind kind) {
            if (size_ < kRoom) {
                Member* member = new (room_ + size_++ * sizeof(Member)) Member;
                member->name = name;
                member->value_offset = value_offset;
                member->kind = kind;
                return;
            }
            push_back_past_room(Member{name, value_offset, kind});
        }

    private:
        const Member* room() const { return std::launder(reinterpret_cast<const Member*>(room_)); }
        void push_back_past_room(const Member& member);
        void take(Members& other) noexcept;
        void copy(const Members& other);

        const Member* data_ = room();  // the room, or the heap's
        std::size_t size_ = 0;
        // The first `size_` hold members while `size_` is at most kRoom (raw bytes: no
        // constructor runs over the room).
        alignas(Member) unsigned char room_[kRoom * sizeof(Member)];
        std::vector<Member> heap_;  // all of them past that
    };

    // Set up without touching the members' room.
    DocumentOutline() noexcept {}

    ValueKind kind = ValueKind::Null;
    // Some object in the document names a member twice (at any depth).
    bool repeated_names = false;
    // The members of an object document, in document order.
    Members members;

    // The member of that name (the last one when it repeats, as a value tree keeps it).
    const Member* find(std::string_view name) const;

    // Storage of member names that had escapes, so every name stays valid.
    std::forward_list<std::string> names_;
};

Result<DocumentOutline> outline_document(std::string_view text, std::size_t depth_limit);

}  // namespace zarvex::core::json
