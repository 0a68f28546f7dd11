// Anthropic Messages request to chat completions request, from text to text, for the usual
// request. The value-tree road (parse, `anthropic_to_chat_request`, `to_text`) builds two
// trees of ordered maps for a body it mostly copies; this one scans the body once with the
// tight scanner and writes the same bytes.

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "core/json/fast_scan.hpp"
#include "core/json/pull_reader.hpp"
#include "core/json/writer.hpp"
#include "core/text/join.hpp"
#include "net/async/worker_local.hpp"
#include "proxy/translation/request.hpp"
#include "proxy/translation/sse.hpp"

namespace zarvex::proxy::translation {
namespace {

namespace fast = core::json::fast;
constexpr std::size_t kGiveUp = fast::kGiveUp;

// A member of an object being written: its name (without escapes) and the value's first byte.
struct Member {
    std::string_view name;
    std::size_t at;
};

// The scratch text, kept by each worker from one body to the next, so a usual body costs no
// allocation; the room a large body took is given back when it is done.
struct Scratch {
    std::string text;
};
// The most room the scratch text keeps between bodies.
constexpr std::size_t kKeptScratch = 64 * 1024;

// Objects with more members than this are left to the tree, so that the search for a
// repeated name stays short.
constexpr std::size_t kMaxMembers = 64;

// A member's name and colon; names here hold no escape, so the writer would copy them.
void append_name(std::string& out, std::string_view name) {
    out.push_back('"');
    out.append(name);
    out.append("\":");
}

// Writes values as `to_text` writes their parsed form: members in name order, a repeated
// name once with its last value, strings and numbers as the writer spells them. Every
// position is an index into `text`, kGiveUp once anything is not of the usual shape; the
// depth budgets are `parse_json`'s, counted as the tight scanner counts them.
bool all_digits(std::string_view t) {
    for (const char c : t) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Whether a number token is a short decimal fraction that the writer spells as it stands:
// up to six digits, a point and up to six digits, the last not a zero, from 0.001 on. It
// reads as the double nearest to it, and with at most 15 significant digits no shorter
// decimal reads as that double; the writer spells values from 0.001 to below 1e6 without
// an exponent.
bool is_short_fraction(std::string_view t) {
    const std::size_t dot = t.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 6 || t.size() - dot - 1 == 0 || t.size() - dot - 1 > 6) {
        return false;
    }
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (i != dot && (t[i] < '0' || t[i] > '9')) return false;
    }
    if (t.back() == '0') return false;
    if (t[0] == '0') {
        if (dot != 1) return false;
        // Below 0.001 when the first three fraction digits are zeros.
        if (t.substr(2, 3).find_first_not_of('0') == std::string_view::npos) return false;
    }
    return true;
}

class CanonicalWriter {
public:
    // `unique_names`: no object in `text` names a member twice, so none is looked for.
    CanonicalWriter(std::string_view text, std::string& out, bool unique_names)
        : text_(text), out_(out), unique_names_(unique_names) {}

    std::size_t value(std::size_t pos, std::size_t depth_left) {
        if (pos >= text_.size()) return kGiveUp;
        switch (text_[pos]) {
            case '"': return string(pos);
            case '{': return depth_left == 0 ? kGiveUp : object(pos, depth_left - 1);
            case '[': return depth_left == 0 ? kGiveUp : array(pos, depth_left - 1);
            case 't':
            case 'f':
            case 'n': {
                const std::size_t end = fast::value_end(text_, pos, 0);
                if (end != kGiveUp) out_.append(text_.substr(pos, end - pos));
                return end;
            }
            default: return number(pos);
        }
    }

    // A string as the writer spells its decoded text: a string without escapes is valid UTF-8
    // without control bytes once the scanner takes it, which the writer copies as it stands.
    std::size_t string(std::size_t pos) {
        bool escaped = false;
        const std::size_t end = fast::string_end(text_, pos, escaped);
        if (end == kGiveUp) return kGiveUp;
        if (!escaped) {
            out_.append(text_.substr(pos, end - pos));
            return end;
        }
        core::json::PullReader decoder(text_.substr(pos, end - pos));
        auto decoded = decoder.read_string();
        if (!decoded) return kGiveUp;
        core::json::append_string(out_, *decoded);
        return end;
    }

    // The decoded text of the string at `pos` (copied only when it holds an escape).
    std::size_t string_text(std::size_t pos, std::string& storage, std::string_view& text) const {
        bool escaped = false;
        const std::size_t end = fast::string_end(text_, pos, escaped);
        if (end == kGiveUp) return kGiveUp;
        if (!escaped) {
            text = text_.substr(pos + 1, end - pos - 2);
            return end;
        }
        core::json::PullReader decoder(text_.substr(pos, end - pos));
        auto decoded = decoder.read_string();
        if (!decoded) return kGiveUp;
        storage.assign(*decoded);
        text = storage;
        return end;
    }

    std::string& out() { return out_; }

private:
    // An object with its members in name order, each name once with its last value.
    std::size_t object(std::size_t pos, std::size_t depth_left) {
        // The members go after those of the objects around this one and are dropped after.
        const std::size_t first = members_.size();
        const std::size_t end = fast::object_members(text_, pos, [&](std::string_view name, std::size_t at) -> std::size_t {
            const std::size_t value_end = fast::value_end(text_, at, depth_left);
            if (value_end == kGiveUp) return kGiveUp;
            for (std::size_t i = unique_names_ ? members_.size() : first; i < members_.size(); ++i) {
                if (members_[i].name == name) {
                    members_[i].at = at;
                    return value_end;
                }
            }
            if (members_.size() - first == kMaxMembers) return kGiveUp;
            members_.push_back(Member{name, at});
            return value_end;
        });
        if (end == kGiveUp) return kGiveUp;
        std::sort(members_.begin() + static_cast<std::ptrdiff_t>(first), members_.end(),
                  [](const Member& a, const Member& b) { return a.name < b.name; });
        out_.push_back('{');
        // Indices, not iterators: writing a value adds its own members after these.
        const std::size_t last = members_.size();
        for (std::size_t i = first; i < last; ++i) {
            if (i != first) out_.push_back(',');
            append_name(out_, members_[i].name);
            if (value(members_[i].at, depth_left) == kGiveUp) return kGiveUp;
        }
        out_.push_back('}');
        members_.resize(first);
        return end;
    }

    std::size_t array(std::size_t pos, std::size_t depth_left) {
        out_.push_back('[');
        pos = fast::skip_ws(text_, pos + 1);
        if (pos < text_.size() && text_[pos] == ']') {
            out_.push_back(']');
            return pos + 1;
        }
        bool first = true;
        while (true) {
            if (!first) out_.push_back(',');
            first = false;
            pos = fast::skip_ws(text_, value(pos, depth_left));
            if (pos >= text_.size()) return kGiveUp;
            if (text_[pos] == ']') {
                out_.push_back(']');
                return pos + 1;
            }
            if (text_[pos] != ',') return kGiveUp;
            pos = fast::skip_ws(text_, pos + 1);
        }
    }

    // A number as the reader reads it and the writer writes it. An integer of up to 19
    // digits without a sign reads as itself and is written with the same digits (the
    // grammar allows no leading zero).
    std::size_t number(std::size_t pos) {
        // The usual ones, an unsigned count or a short fraction (a temperature), scanned here.
        const std::size_t size = text_.size();
        std::size_t digits_end = pos;
        while (digits_end < size && fast::is_digit(text_[digits_end])) ++digits_end;
        if (digits_end > pos && (text_[pos] != '0' || digits_end - pos == 1)) {
            std::size_t token_end = digits_end;
            const bool fraction = token_end < size && text_[token_end] == '.';
            if (fraction) {
                ++token_end;
                while (token_end < size && fast::is_digit(text_[token_end])) ++token_end;
            }
            if ((token_end == size || (text_[token_end] != 'e' && text_[token_end] != 'E')) &&
                (fraction ? short_fraction(pos, digits_end, token_end) : digits_end - pos <= 19)) {
                out_.append(text_.substr(pos, token_end - pos));
                return token_end;
            }
        }
        const std::size_t end = fast::value_end(text_, pos, 0);
        if (end == kGiveUp) return kGiveUp;
        const std::string_view token = text_.substr(pos, end - pos);
        if ((token.size() <= 19 && all_digits(token)) || is_short_fraction(token)) {
            out_.append(token);
            return end;
        }
        core::json::PullReader reader(token);
        auto n = reader.read_number();
        if (!n) return kGiveUp;
        Value v;
        switch (n->kind) {
            case core::json::Number::Kind::U64: v = n->u; break;
            case core::json::Number::Kind::I64: v = n->i; break;
            case core::json::Number::Kind::F64: v = n->f; break;
        }
        core::json::append_value(out_, v);
        return end;
    }

    // `is_short_fraction` of the token at `pos` whose digits run to its point at `dot` and on
    // to `end`, no leading zero among those before the point.
    bool short_fraction(std::size_t pos, std::size_t dot, std::size_t end) const {
        const std::size_t decimals = end - dot - 1;
        if (dot - pos > 6 || decimals == 0 || decimals > 6 || text_[end - 1] == '0') return false;
        if (text_[pos] != '0') return true;
        // From 0.001 on: one of the first three decimals is no zero.
        for (std::size_t i = dot + 1; i < end && i <= dot + 3; ++i) {
            if (text_[i] != '0') return true;
        }
        return false;
    }

    std::string_view text_;
    std::string& out_;
    bool unique_names_;
    std::vector<Member> members_;  // the members of every object being written, innermost last
};

// A top member as written: its name and where its value's text lies in the scratch text.
struct Piece {
    std::string_view name;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t at = 0;  // the value's first byte in the body
};

// The first eight bytes of a name as a number that orders as they do (a shorter name padded
// with zeros, which no name holds, so that it comes before the names it starts).
std::uint64_t name_key(std::string_view name) {
    const char* p = name.data();
    const std::size_t n = name.size();
    if (n >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        return __builtin_bswap64(word);
    }
    if (n >= 4) {
        // The first four bytes and the last four, which overlap with the same bytes.
        std::uint32_t first, last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        return (std::uint64_t{__builtin_bswap32(first)} << 32) | (std::uint64_t{__builtin_bswap32(last)} << (64 - 8 * n));
    }
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < n; ++i) key |= std::uint64_t{static_cast<unsigned char>(p[i])} << (56 - 8 * i);
    return key;
}

// Pieces in name order: by the keys of their names, the whole names only where two keys
// are the same. An insertion sort, as the few top members are.
void sort_by_name(std::span<Piece> pieces) {
    std::array<std::uint64_t, kMaxMembers + 1> keys;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece p = pieces[i];
        const std::uint64_t key = name_key(p.name);
        std::size_t j = i;
        for (; j > 0 && (keys[j - 1] > key || (keys[j - 1] == key && pieces[j - 1].name > p.name)); --j) {
            keys[j] = keys[j - 1];
            pieces[j] = pieces[j - 1];
        }
        keys[j] = key;
        pieces[j] = p;
    }
}

// The room for the top members, kept by each worker like the scratch text: every entry
// used is written first, so none is set up per body.
struct PieceRoom {
    std::array<Piece, kMaxMembers> pieces;
    std::array<Piece, kMaxMembers + 1> top;
};

// The body's nesting budgets, as the tight scanner counts them: the top object takes one
// level, the turns list and each turn one more.
constexpr std::size_t kInTop = kMaxJsonDepth - 1;
constexpr std::size_t kInTurns = kInTop - 1;
constexpr std::size_t kInTurn = kInTurns - 1;

// The turns list at `pos` as chat messages, each turn whose content is a text, written
// without the brackets; any other turn goes to the tree.
std::size_t write_turns(std::string_view text, std::size_t pos, bool system_only, CanonicalWriter& w) {
    if (text[pos] != '[') return kGiveUp;
    std::string& out = w.out();
    pos = fast::skip_ws(text, pos + 1);
    if (pos < text.size() && text[pos] == ']') return pos + 1;
    std::string role_storage;
    bool first = true;
    while (true) {
        if (pos >= text.size() || text[pos] != '{') return kGiveUp;
        std::size_t role_at = kGiveUp;
        // Where a role string ends, and whether it holds an escape.
        std::size_t role_end = kGiveUp;
        bool role_escaped = false;
        std::size_t content_at = kGiveUp;
        // Where a content string ends, and whether it holds an escape: the scan that steps
        // over it tells, so a plain one is copied without a second scan.
        std::size_t content_end = kGiveUp;
        bool content_escaped = false;
        const std::size_t turn_end =
            fast::object_members(text, pos, [&](std::string_view name, std::size_t at) -> std::size_t {
                // A string value's end, and whether it holds an escape, noted where it starts.
                const auto note = [&](std::size_t& value_at, std::size_t& end, bool& escaped) {
                    value_at = at;
                    if (text[at] != '"') return fast::value_end(text, at, kInTurn);
                    escaped = false;
                    end = fast::string_end(text, at, escaped);
                    return end;
                };
                if (name == "role") return note(role_at, role_end, role_escaped);
                if (name == "content") return note(content_at, content_end, content_escaped);
                return fast::value_end(text, at, kInTurn);
            });
        if (turn_end == kGiveUp || content_at == kGiveUp || text[content_at] != '"') return kGiveUp;
        // The role as written: a string without escapes is copied as it stands (as the
        // writer spells it), unless a system-only profile renames it.
        std::string_view role = "user";
        std::string_view role_as_is;
        if (role_at != kGiveUp && text[role_at] == '"') {
            if (!role_escaped) {
                role_as_is = text.substr(role_at, role_end - role_at);
                role = role_as_is.substr(1, role_as_is.size() - 2);
            } else if (w.string_text(role_at, role_storage, role) == kGiveUp) {
                return kGiveUp;
            }
        }
        if (system_only && role == "developer") {
            role = "system";
            role_as_is = {};
        }
        out.append(first ? "{\"content\":" : ",{\"content\":");
        first = false;
        if (!content_escaped) {
            out.append(text.substr(content_at, content_end - content_at));
        } else if (w.string(content_at) == kGiveUp) {
            return kGiveUp;
        }
        out.append(",\"role\":");
        if (!role_as_is.empty()) {
            out.append(role_as_is);
        } else {
            append_json_text(out, role);
        }
        out.push_back('}');
        pos = fast::skip_ws(text, turn_end);
        if (pos >= text.size()) return kGiveUp;
        if (text[pos] == ']') return pos + 1;
        if (text[pos] != ',') return kGiveUp;
        pos = fast::skip_ws(text, pos + 1);
    }
}

}  // namespace

std::optional<std::string> anthropic_to_chat_request_text(std::string_view text,
                                                          std::optional<std::string_view> model,
                                                          bool system_only, bool stream_usage, bool unique_names) {
    text = without_bom(text);
    const std::size_t start = fast::skip_ws(text, 0);
    if (start >= text.size() || text[start] != '{') return std::nullopt;
    std::string& scratch = net::worker_local<Scratch>().text;
    scratch.clear();
    struct Trim {
        std::string& text;
        ~Trim() {
            if (text.capacity() > kKeptScratch) std::string().swap(text);
        }
    } trim{scratch};
    CanonicalWriter w(text, scratch, unique_names);
    PieceRoom& room = net::worker_local<PieceRoom>();
    auto& pieces_room = room.pieces;
    std::size_t piece_count = 0;
    // One pass writes each top member's value into the scratch text (the turns as chat
    // messages, the system text as a string); the members are then put in name order.
    const std::size_t end = fast::object_members(text, start, [&](std::string_view name, std::size_t at) -> std::size_t {
        // Tools, a tool choice and the prompt-cache option are rewritten member by member;
        // the tree does that.
        if (name == "tools" || name == "tool_choice" || name == "cache_control") return kGiveUp;
        Piece piece{name, scratch.size(), 0, at};
        std::size_t value_end = kGiveUp;
        if (name == "messages") {
            value_end = write_turns(text, at, system_only, w);
        } else if (name == "system") {
            value_end = text[at] == '"' ? w.string(at) : kGiveUp;
        } else {
            value_end = w.value(at, kInTop);
        }
        piece.end = scratch.size();
        // A repeated name counts with its last value, as in the tree.
        for (std::size_t i = unique_names ? piece_count : 0; i < piece_count; ++i) {
            if (pieces_room[i].name == name) {
                pieces_room[i] = piece;
                return value_end;
            }
        }
        if (piece_count == kMaxMembers) return kGiveUp;
        pieces_room[piece_count++] = piece;
        return value_end;
    });
    if (end == kGiveUp || fast::skip_ws(text, end) != text.size()) return std::nullopt;
    std::span<Piece> pieces(pieces_room.data(), piece_count);
    // The members looked at by name, found in one pass (each name is there once).
    const Piece *turns = nullptr, *own_options = nullptr, *stream = nullptr, *system = nullptr, *stop_sequences = nullptr;
    for (const Piece& p : pieces) {
        if (p.name == "messages") {
            turns = &p;
        } else if (p.name == "stream_options") {
            own_options = &p;
        } else if (p.name == "stream") {
            stream = &p;
        } else if (p.name == "system") {
            system = &p;
        } else if (p.name == "stop_sequences") {
            stop_sequences = &p;
        }
    }
    if (!turns) return std::nullopt;
    if (stream_usage) {
        // A "stream_options" of the body's own is completed on the tree.
        if (own_options) return std::nullopt;
        if (stream && std::string_view(scratch).substr(stream->begin, stream->end - stream->begin) == "true") {
            if (piece_count == kMaxMembers) return std::nullopt;
            Piece ask{"stream_options", scratch.size(), 0, 0};
            scratch.append(R"({"include_usage":true})");
            ask.end = scratch.size();
            pieces_room[piece_count++] = ask;
            pieces = std::span<Piece>(pieces_room.data(), piece_count);
        }
    }
    // The top members as the converted body has them: "system" gone, "stop_sequences" as
    // "stop", the model replaced when it differs (the new one written after the others).
    const bool stop_renamed = stop_sequences != nullptr;
    bool model_kept = !model;
    // Kept in place; one more room for a model the body lacks.
    auto& top = room.top;
    std::size_t top_count = 0;
    for (const Piece& p : pieces) {
        if (p.name == "system" || (p.name == "stop" && stop_renamed)) continue;
        if (p.name == "model" && model) {
            std::string storage;
            std::string_view current;
            model_kept = text[p.at] == '"' && w.string_text(p.at, storage, current) != kGiveUp && current == *model;
            if (!model_kept) continue;
        }
        top[top_count] = p;
        if (p.name == "stop_sequences") top[top_count].name = "stop";
        ++top_count;
    }
    if (!model_kept) {
        Piece given{"model", scratch.size(), 0, 0};
        core::json::append_string(scratch, *model);
        given.end = scratch.size();
        top[top_count++] = given;
    }
    sort_by_name(std::span<Piece>(top.data(), top_count));

    const std::string_view written(scratch);
    const auto value_of = [&](const Piece& p) { return written.substr(p.begin, p.end - p.begin); };
    const std::string_view system_text = system ? value_of(*system) : std::string_view();
    const std::string_view turns_text = value_of(*turns);
    // The system text leads the turns as a message of its own.
    constexpr std::string_view kSystemHead = "{\"content\":[{\"text\":";
    constexpr std::string_view kSystemTail = ",\"type\":\"text\"}],\"role\":\"system\"}";
    const bool system_comma = system && !turns_text.empty();

    // The body written at once into a text of its size: braces, commas, names and values.
    std::size_t size = 2 + (top_count > 0 ? top_count - 1 : 0);
    for (std::size_t i = 0; i < top_count; ++i) size += top[i].name.size() + 3 + (top[i].end - top[i].begin);
    // The turns' brackets; the system message before them.
    size += 2;
    if (system) size += kSystemHead.size() + system_text.size() + kSystemTail.size() + (system_comma ? 1 : 0);
    std::string out(size, '\0');
    char* o = out.data();
    *o++ = '{';
    for (std::size_t i = 0; i < top_count; ++i) {
        if (i != 0) *o++ = ',';
        const Piece& p = top[i];
        *o++ = '"';
        o = core::text::put_bytes(o, p.name);
        *o++ = '"';
        *o++ = ':';
        if (p.name == "messages") {
            *o++ = '[';
            if (system) {
                o = core::text::put_bytes(o, kSystemHead);
                o = core::text::put_bytes(o, system_text);
                o = core::text::put_bytes(o, kSystemTail);
                if (system_comma) *o++ = ',';
            }
            o = core::text::put_bytes(o, turns_text);
            *o++ = ']';
        } else {
            o = core::text::put_bytes(o, value_of(p));
        }
    }
    *o++ = '}';
    return out;
}

}  // namespace zarvex::proxy::translation
