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
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/json/pull_reader.hpp"
#include "core/result.hpp"

namespace zarvex::core::json {

struct DocumentOutline {
    struct Member {
        std::string_view name;     // decoded; into the input or `names_`
        std::size_t value_offset;  // where the value starts in the input (whitespace may lead)
        ValueKind kind;
    };

    // The first 16 members are kept in place, so that the usual request takes no allocation.
    using Members = boost::container::small_vector<Member, 16>;

    // Set up without touching the members' room.
    DocumentOutline() noexcept {}
    // The room of an empty outline (one moved into its result before the walk fills it) is
    // left untouched too.
    DocumentOutline(DocumentOutline&& other) noexcept : kind(other.kind), repeated_names(other.repeated_names) {
        if (!other.members.empty()) members = std::move(other.members);
        names_.swap(other.names_);
    }
    DocumentOutline& operator=(DocumentOutline&&) = default;
    DocumentOutline(const DocumentOutline&) = default;
    DocumentOutline& operator=(const DocumentOutline&) = default;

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
