#include "core/json/outline.hpp"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <unordered_set>

#include "core/json/fast_scan.hpp"

namespace zarvex::core::json {
namespace {

// Objects up to this many members are checked for a repeated name by comparing with each
// earlier one; larger ones through a hash set, so a huge object costs linear time.
constexpr std::size_t kLinearNames = 16;

using NameSet = std::unordered_set<std::string_view>;

// Whether `name` is among `names` from `first` on, compared one by one.
bool repeats_among(const std::vector<std::string_view>& names, std::size_t first, std::string_view name) {
    for (std::size_t i = first; i < names.size(); ++i)
        if (names[i] == name) return true;
    return false;
}

// Whether `name` is among `names` from `first` on (the names of one object so far).
bool repeats(const std::vector<std::string_view>& names, std::size_t first, std::string_view name,
             std::optional<NameSet>& many) {
    if (names.size() - first < kLinearNames) return repeats_among(names, first, name);
    if (!many) many.emplace(names.begin() + static_cast<std::ptrdiff_t>(first), names.end());
    return !many->insert(name).second;
}

// The kind of the value whose first byte is `c` (a number for any byte no other kind starts
// with), by one load.
constexpr auto kKindOfFirstByte = [] {
    std::array<ValueKind, 256> kinds{};
    kinds.fill(ValueKind::Number);
    kinds['"'] = ValueKind::String;
    kinds['{'] = ValueKind::Object;
    kinds['['] = ValueKind::Array;
    kinds['t'] = kinds['f'] = ValueKind::Boolean;
    kinds['n'] = ValueKind::Null;
    return kinds;
}();

ValueKind kind_at(char c) { return kKindOfFirstByte[static_cast<unsigned char>(c)]; }

// The outline in one pass of the tight scanner (see fast_scan.hpp). False when it gives
// up; the reader then outlines the text again and gives the exact verdict.
class FastOutliner {
public:
    FastOutliner(std::string_view text, std::size_t depth_limit, DocumentOutline& out)
        : text_(text), depth_limit_(depth_limit), out_(out) {}

    bool document() {
        // Names are kept as 32-bit offsets.
        if (text_.size() > UINT32_MAX) return false;
        const std::size_t start = fast::skip_ws(text_, 0);
        if (start >= text_.size()) return false;
        out_.kind = kind_at(text_[start]);
        const std::size_t max_open = depth_limit_ > 0 ? depth_limit_ - 1 : 0;
        const std::size_t end = text_[start] == '{' && max_open > 0 ? top_object(start, max_open - 1)
                                                                    : fast::walk_value(text_, start, max_open, *this);
        if (end == fast::kGiveUp || fast::skip_ws(text_, end) != text_.size()) return false;
        out_.repeated_names = repeated_;
        return true;
    }

    // Numbers with a fraction ("temperature") sit at the top level of a request; see
    // `top_object`.
    static constexpr bool kFractions = false;

    // What the walk over a value below the top-level object (or over a document that is no
    // object) tells: each object keeps its names from `first_[level]` on.
    void open(bool object, std::size_t level) {
        if (!object) return;
        first_[level] = count_;
        marks_[level] = 0;
        if (many_.size() >= level) many_[level - 1].reset();
    }
    void close(bool object, std::size_t level) {
        if (object) count_ = first_[level];
    }
    bool name(std::string_view name, bool escaped, std::size_t /*value_at*/, std::size_t level) {
        // A name with an escape would need its decoded text; past the room, the reader
        // takes the document.
        if (escaped || count_ == kOpenNames) return false;
        // Each object marks a bit per name it holds: a name whose bit is clear repeats none
        // before it, and is not compared with them. A large object sets them all once it
        // keeps its names in a set, so that each later name goes there. Once some name
        // repeated, none is compared. The name is kept before the comparison (the rare call),
        // so that no value of the walk has to outlive it.
        const std::size_t at = static_cast<std::size_t>(name.data() - text_.data());
        names_[count_] = NameAt{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(name.size())};
        const std::uint64_t bit = mark_of(name);
        const std::uint64_t marks = marks_[level];
        marks_[level] = marks | bit;
        if ((marks & bit) != 0 && !repeated_) [[unlikely]] repeated_ = repeats(name, level);
        ++count_;
        return true;
    }

private:
    // A name's bit among 64, from its length and its last byte (which tell most names of
    // one object apart); for the empty name, its opening quote.
    static std::uint64_t mark_of(std::string_view name) {
        const auto last = static_cast<unsigned char>(name.data()[static_cast<std::ptrdiff_t>(name.size()) - 1]);
        return std::uint64_t{1} << ((name.size() * 7 + last) & 63);
    }

    std::string_view text_of(std::size_t k) const { return text_.substr(names_[k].at, names_[k].size); }

    // Whether the innermost object, at `level`, named `name` before: compared one by one
    // while it is small, then through a set of its names (all of them, from the first time
    // on).
    [[gnu::noinline]] bool repeats(std::string_view name, std::size_t level) {
        const std::size_t first = first_[level];
        const std::size_t i = level - 1;
        if (count_ - first < kLinearNames) {
            for (std::size_t k = first; k < count_; ++k)
                if (text_of(k) == name) return true;
            return false;
        }
        if (many_.size() <= i) many_.resize(i + 1);
        std::optional<NameSet>& many = many_[i];
        if (!many) {
            many.emplace();
            for (std::size_t k = first; k < count_; ++k) many->insert(text_of(k));
            marks_[level] = ~std::uint64_t{0};
        }
        return !many->insert(name).second;
    }

    // The top-level object whose brace is at `start`, with at most `max_open` containers open
    // at once in a member's value: its members listed, their names marked and compared as
    // `name` does those of the objects below (among the members, listed anyway), each value
    // walked. The index after its closing brace, or kGiveUp.
    std::size_t top_object(std::size_t start, std::size_t max_open) {
        std::uint64_t marks = 0;
        return fast::object_members(text_, start, [&](std::string_view name, std::size_t at) -> std::size_t {
            const std::uint64_t bit = mark_of(name);
            if ((marks & bit) != 0 && !repeated_) [[unlikely]] repeated_ = repeats_among_members(name, marks);
            marks |= bit;
            const char c = text_[at];
            out_.members.push_back(DocumentOutline::Member{name, at, kind_at(c)});
            if (c == '[') return array_items(at, max_open);
            if (c == '{') return fast::walk_value(text_, at, max_open, *this);
            return fast::scalar_end<true>(text_, at);
        });
    }

    // The array whose bracket is at `at`, with at most `max_open` containers open at once (it
    // among them), item by item: a turn of a conversation (`turn_end`) stepped over by its
    // bytes, any other item walked as a value of its own with the room the array leaves it.
    // The index after its closing bracket, or kGiveUp.
    std::size_t array_items(std::size_t at, std::size_t max_open) {
        const std::string_view in = text_;
        const std::size_t size = in.size();
        if (max_open > fast::kWalkDepth) max_open = fast::kWalkDepth;
        std::size_t pos = at + 1;
        // An empty array, one spaced out, or one with no room for an object in it: the walk.
        if (max_open < 2 || pos >= size || in[pos] != '{') return fast::walk_value(in, at, max_open, *this);
        while (true) {
            // At an item's first byte, `pos` within the text.
            std::size_t end = in[pos] == '{' ? turn_end(pos, max_open - 2) : fast::kGiveUp;
            if (end == fast::kGiveUp) end = fast::walk_value(in, pos, max_open - 1, *this);
            // Also kGiveUp, past the end.
            if (end >= size) return fast::kGiveUp;
            pos = end;
            if (in[pos] != ',' && in[pos] != ']') {
                pos = fast::skip_ws(in, pos);
                if (pos >= size) return fast::kGiveUp;
            }
            if (in[pos] == ']') return pos + 1;
            if (in[pos] != ',') return fast::kGiveUp;
            pos = fast::skip_ws(in, pos + 1);
            if (pos >= size) return fast::kGiveUp;
        }
    }

    // The index after the object at `pos` when it is a turn of a conversation in compact text,
    // {"role":"...","content":"..."} and any members after those: its two strings scanned, its
    // other bytes compared. Its two names differ and have no escapes, so the walk would
    // neither keep nor compare anything of them past its end. kGiveUp for any other object
    // (the walk then reads it). `max_open` is the room for containers in its values.
    std::size_t turn_end(std::size_t pos, std::size_t max_open) {
        static constexpr std::string_view kRole = "{\"role\":\"";
        static constexpr std::string_view kContent = "\",\"content\":\"";
        const std::string_view in = text_;
        if (in.size() - pos < kRole.size() || std::memcmp(in.data() + pos, kRole.data(), kRole.size()) != 0)
            return fast::kGiveUp;
        bool escaped = false;
        // From the quote that opens the role; kGiveUp, past the end, fails the test after it.
        const std::size_t role_end = fast::string_end_at(in, pos + kRole.size() - 1, escaped);
        // The closing quote of the role is the first byte of `kContent`.
        const std::size_t content_at = role_end - 1;
        if (role_end >= in.size() || in.size() - content_at < kContent.size() ||
            std::memcmp(in.data() + content_at, kContent.data(), kContent.size()) != 0)
            return fast::kGiveUp;
        const std::size_t content_end = fast::string_end_at(in, content_at + kContent.size() - 1, escaped);
        if (content_end >= in.size()) return fast::kGiveUp;
        if (in[content_end] == '}') return content_end + 1;
        return in[content_end] == ',' ? turn_rest(content_end, max_open) : fast::kGiveUp;
    }

    // The members of a turn after its content, from the comma at `pos`, in compact text: each
    // name compared with the turn's others (a few; more, a repeat or an escape, and the walk
    // reads the turn), each value walked. The index after the turn's closing brace, or kGiveUp.
    std::size_t turn_rest(std::size_t pos, std::size_t max_open) {
        constexpr std::size_t kFewNames = 8;
        std::string_view names[kFewNames];
        std::size_t count = 0;
        const std::string_view in = text_;
        const std::size_t size = in.size();
        while (true) {
            // At a comma within the text.
            if (++pos >= size || in[pos] != '"' || count == kFewNames) return fast::kGiveUp;
            bool escaped = false;
            const std::size_t name_end = fast::string_end_at(in, pos, escaped);
            if (name_end >= size - 1 || escaped || in[name_end] != ':') return fast::kGiveUp;
            const std::string_view name = in.substr(pos + 1, name_end - pos - 2);
            if (name == "role" || name == "content") return fast::kGiveUp;
            for (std::size_t i = 0; i < count; ++i)
                if (names[i] == name) return fast::kGiveUp;
            names[count++] = name;
            pos = name_end + 1;
            const char c = in[pos];
            pos = c == '{' || c == '[' ? fast::walk_value(in, pos, max_open, *this) : fast::scalar_end(in, pos);
            if (pos >= size) return fast::kGiveUp;
            if (in[pos] == '}') return pos + 1;
            if (in[pos] != ',') return fast::kGiveUp;
        }
    }

    // Whether the top-level object named `name` before, as `repeats` tells it for the others;
    // `marks` all set once the names went to a set.
    [[gnu::noinline]] bool repeats_among_members(std::string_view name, std::uint64_t& marks) {
        const DocumentOutline::Members& members = out_.members;
        if (members.size() < kLinearNames) {
            for (const DocumentOutline::Member& member : members)
                if (member.name == name) return true;
            return false;
        }
        if (!top_names_) {
            top_names_.emplace();
            for (const DocumentOutline::Member& member : members) top_names_->insert(member.name);
            marks = ~std::uint64_t{0};
        }
        return !top_names_->insert(name).second;
    }

    // A name of an open object, as its offset and length in the text (no constructor runs on
    // the room, and its stores are told apart from the counts below).
    struct NameAt {
        std::uint32_t at;
        std::uint32_t size;
    };
    static constexpr std::size_t kOpenNames = 1024;

    std::string_view text_;
    std::size_t depth_limit_;
    DocumentOutline& out_;
    bool repeated_ = false;
    std::size_t count_ = 0;  // the names of every open object below the top level, innermost last
    NameAt names_[kOpenNames];
    // Where each open object's names start and the bits of its names, by level (from 1).
    std::array<std::size_t, fast::kWalkDepth + 1> first_;
    std::array<std::uint64_t, fast::kWalkDepth + 1> marks_;
    std::vector<std::optional<NameSet>> many_;           // the names of each open large object
    std::optional<NameSet> top_names_;                   // those of a large top-level object
};

// The outline through the reader: exact refusals, names with escapes decoded.
class Outliner {
public:
    Outliner(std::string_view text, std::size_t depth_limit, DocumentOutline& out)
        : text_(text), reader_(text, depth_limit), out_(out) {}

    Result<void> document() {
        auto kind = reader_.peek_kind();
        if (!kind) return std::move(kind).error();
        out_.kind = *kind;
        if (auto r = value(true); !r) return r;
        return reader_.finish();
    }

private:
    Result<void> value(bool top) {
        auto kind = reader_.peek_kind();
        if (!kind) return std::move(kind).error();
        if (*kind == ValueKind::Array) {
            if (auto r = reader_.begin_array(); !r) return r;
            while (true) {
                auto more = reader_.next_element();
                if (!more) return std::move(more).error();
                if (!*more) return {};
                if (auto r = value(false); !r) return r;
            }
        }
        if (*kind == ValueKind::Object) return object(top);
        // Scalars are read as a value tree reads them (numbers out of range refused).
        return reader_.skip_value(true);
    }

    Result<void> object(bool top) {
        if (auto r = reader_.begin_object(); !r) return r;
        const std::size_t first = names_.size();
        std::optional<NameSet> many;
        while (true) {
            auto key = reader_.next_key();
            if (!key) return std::move(key).error();
            if (!*key) break;
            const std::string_view name = stable(**key);
            if (!out_.repeated_names) out_.repeated_names = repeats(names_, first, name, many);
            names_.push_back(name);
            if (top) {
                auto kind = reader_.peek_kind();
                if (!kind) return std::move(kind).error();
                out_.members.push_back(DocumentOutline::Member{name, reader_.offset(), *kind});
            }
            if (auto r = value(false); !r) return r;
        }
        names_.resize(first);
        return {};
    }

    // The reader's key is valid until its next read: borrowed from the input when it had
    // no escapes, else copied.
    std::string_view stable(std::string_view key) {
        const char* begin = text_.data();
        if (key.data() >= begin && key.data() + key.size() <= begin + text_.size()) return key;
        return out_.names_.emplace_front(key);
    }

    std::string_view text_;
    PullReader reader_;
    DocumentOutline& out_;
    std::vector<std::string_view> names_;  // the names of every open object, innermost last
};

}  // namespace

const DocumentOutline::Member* DocumentOutline::find(std::string_view name) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->name == name) return &*it;
    return nullptr;
}

Result<DocumentOutline> outline_document(std::string_view text, std::size_t depth_limit) {
    // Filled where the caller keeps it: the members' room is never copied.
    Result<DocumentOutline> result{DocumentOutline()};
    DocumentOutline& out = *result;
    if (FastOutliner(text, depth_limit, out).document()) return result;
    out = DocumentOutline();
    Outliner outliner(text, depth_limit, out);
    if (auto r = outliner.document(); !r) result = std::move(r).error();
    return result;
}

}  // namespace zarvex::core::json
