#include "core/json/outline.hpp"

#include <optional>
#include <unordered_set>

#include "core/json/fast_scan.hpp"

namespace zarvex::core::json {
namespace {

// Objects up to this many members are checked for a repeated name by comparing with each
// earlier one; larger ones through a hash set, so a huge object costs linear time.
constexpr std::size_t kLinearNames = 16;

using NameSet = std::unordered_set<std::string_view>;

// Whether `name` is among `names` from `first` on (the names of one object so far).
bool repeats(const std::vector<std::string_view>& names, std::size_t first, std::string_view name,
             std::optional<NameSet>& many) {
    if (names.size() - first < kLinearNames) {
        for (std::size_t i = first; i < names.size(); ++i)
            if (names[i] == name) return true;
        return false;
    }
    if (!many) many.emplace(names.begin() + static_cast<std::ptrdiff_t>(first), names.end());
    return !many->insert(name).second;
}

ValueKind kind_at(char c) {
    switch (c) {
        case '"': return ValueKind::String;
        case '{': return ValueKind::Object;
        case '[': return ValueKind::Array;
        case 't': case 'f': return ValueKind::Boolean;
        case 'n': return ValueKind::Null;
        default: return ValueKind::Number;
    }
}

// The outline in one pass of the tight scanner (see fast_scan.hpp). False when it gives
// up; the reader then outlines the text again and gives the exact verdict.
class FastOutliner {
public:
    FastOutliner(std::string_view text, std::size_t depth_limit, DocumentOutline& out)
        : text_(text), depth_limit_(depth_limit), out_(out) {
        // Room for a usual request at once, so neither list grows step by step.
        names_.reserve(32);
        out_.members.reserve(16);
    }

    bool document() {
        const std::size_t start = fast::skip_ws(text_, 0);
        if (start >= text_.size()) return false;
        out_.kind = kind_at(text_[start]);
        const std::size_t end = value(start, depth_limit_ > 0 ? depth_limit_ - 1 : 0, true);
        return end != fast::kGiveUp && fast::skip_ws(text_, end) == text_.size();
    }

private:
    static constexpr std::size_t kGiveUp = fast::kGiveUp;

    // At a value's first byte, with `depth_left` more levels of containers allowed.
    std::size_t value(std::size_t pos, std::size_t depth_left, bool top) {
        const char c = text_[pos];
        if (c == '{') return depth_left == 0 ? kGiveUp : object(pos, depth_left - 1, top);
        if (c == '[') return depth_left == 0 ? kGiveUp : array(pos, depth_left - 1);
        return fast::value_end(text_, pos, 0);
    }

    std::size_t array(std::size_t pos, std::size_t depth_left) {
        pos = fast::skip_ws(text_, pos + 1);
        if (pos < text_.size() && text_[pos] == ']') return pos + 1;
        while (true) {
            if (pos >= text_.size()) return kGiveUp;
            pos = fast::skip_ws(text_, value(pos, depth_left, false));
            if (pos >= text_.size()) return kGiveUp;
            if (text_[pos] == ']') return pos + 1;
            if (text_[pos] != ',') return kGiveUp;
            pos = fast::skip_ws(text_, pos + 1);
        }
    }

    std::size_t object(std::size_t pos, std::size_t depth_left, bool top) {
        const std::size_t first = names_.size();
        std::optional<NameSet> many;
        const std::size_t end = fast::object_members(text_, pos, [&](std::string_view name, std::size_t at) {
            if (!out_.repeated_names) out_.repeated_names = repeats(names_, first, name, many);
            names_.push_back(name);
            if (top) out_.members.push_back(DocumentOutline::Member{name, at, kind_at(text_[at])});
            return value(at, depth_left, false);
        });
        names_.resize(first);
        return end;
    }

    std::string_view text_;
    std::size_t depth_limit_;
    DocumentOutline& out_;
    std::vector<std::string_view> names_;  // the names of every open object, innermost last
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
    DocumentOutline out;
    if (FastOutliner(text, depth_limit, out).document()) return out;
    out = DocumentOutline();
    Outliner outliner(text, depth_limit, out);
    if (auto r = outliner.document(); !r) return std::move(r).error();
    return out;
}

}  // namespace zarvex::core::json
