#include "proxy/translation/chat_chunk.hpp"

#include <cstring>
#include <utility>

#include "core/json/fast_scan.hpp"
#include "core/json/writer.hpp"
#include "proxy/translation/answer_fields.hpp"
#include "proxy/translation/json_body.hpp"
#include "proxy/translation/member_reads.hpp"

namespace zarvex::proxy::translation {

using namespace std::string_view_literals;

namespace {

// The members after the choices, in their key order.
void append_chunk_tail(Frame& out, std::string_view id, std::string_view model, const Value* usage) {
    out.append(",\"index\":0}],\"created\":0,\"id\":"sv);
    core::json::append_string(out, id);
    out.append(",\"model\":"sv);
    core::json::append_string(out, model);
    out.append(",\"object\":\"chat.completion.chunk\""sv);
    if (usage) {
        out.append(",\"usage\":"sv);
        core::json::append_value(out, detail::chat_chunk_usage(*usage));
    }
    out.append("}\n\n"sv);
}

}  // namespace

Frame write_chat_chunk(std::string_view id, std::string_view model, Value delta, Value finish_reason,
                       const Value* usage) {
    // The chunk's members written in their key order, without building the tree.
    Frame out;
    out.reserve(512);
    out.append("data: {\"choices\":[{\"delta\":"sv);
    core::json::append_value(out, delta);
    out.append(",\"finish_reason\":"sv);
    core::json::append_value(out, finish_reason);
    append_chunk_tail(out, id, model, usage);
    return out;
}

Frame write_chat_text_chunk(std::string_view id, std::string_view model, std::string_view text) {
    Frame out;
    out.reserve(text.size() + id.size() + model.size() + 160);
    out.append("data: {\"choices\":[{\"delta\":{\"content\":"sv);
    append_json_text(out, text);
    out.append("},\"finish_reason\":null"sv);
    append_chunk_tail(out, id, model, nullptr);
    return out;
}

void view_chat_delta(const Value& delta, ChatChunkView& view) {
    using namespace detail;
    const Value* content = at(delta, "content");
    view.content = is_string(content) ? std::optional<std::string_view>(content->get_ref<const std::string&>()) : std::nullopt;
    const Value* calls = at(delta, "tool_calls");
    view.tool_calls = calls && calls->is_array() ? calls : nullptr;
}

Value ChatUsageCounts::value() const {
    Value out = Value::object();
    if (prompt_tokens) out["prompt_tokens"] = *prompt_tokens;
    if (completion_tokens) out["completion_tokens"] = *completion_tokens;
    if (total_tokens) out["total_tokens"] = *total_tokens;
    return out;
}

const Value* chat_usage_value(const ChatChunkView& view, Value& scratch) {
    if (view.usage || !view.usage_counts) return view.usage;
    scratch = view.usage_counts->value();
    return &scratch;
}

ChatChunkView view_chat_chunk(const Value& chunk) {
    using namespace detail;
    ChatChunkView v;
    if (chunk_error(chunk)) v.error_chunk = &chunk;
    if (const std::string* id = str(at(chunk, "id"))) v.id = *id;
    if (const std::string* model = str(at(chunk, "model"))) v.model = *model;
    v.usage = at(chunk, "usage");
    const Value* choice = first_choice(chunk);
    if (const Value* delta = at(choice, "delta")) view_chat_delta(*delta, v);
    v.finish = at(choice, "finish_reason");
    return v;
}

namespace {

using core::json::PullReader;
using core::json::ValueKind;

// A member the view keeps when it is a string: its text, copied into `storage`; any
// other value is checked and leaves the slot empty (a repeated member replaces the last).
bool read_string_member(PullReader& r, std::string& storage, std::optional<std::string_view>& slot) {
    auto kind = r.peek_kind();
    if (!kind) return false;
    if (*kind != ValueKind::String) {
        slot.reset();
        return r.skip_value(true).ok();
    }
    auto text = r.read_string();
    if (!text) return false;
    storage.assign(*text);
    slot = storage;
    return true;
}

bool read_value_member(PullReader& r, Value& storage, const Value*& slot) {
    auto v = r.read_value();
    if (!v) return false;
    storage = std::move(*v);
    slot = &storage;
    return true;
}

}  // namespace

namespace {

namespace fast = core::json::fast;
constexpr std::size_t kGiveUp = fast::kGiveUp;
// The reader's nesting budget, as the walk below has it.
constexpr std::size_t kChunkDepth = kMaxJsonDepth + 1;

// A scan of one chunk text with the tight scanner (see fast_scan.hpp): every position is
// an index into `text`, kGiveUp once anything is not of the usual shape.
struct ChunkScan {
    std::string_view text;

    std::size_t ws(std::size_t pos) const { return fast::skip_ws(text, pos); }
    // Any value inside `open` containers.
    std::size_t skip(std::size_t pos, std::size_t open) const {
        return fast::value_end(text, pos, kChunkDepth - 1 - open);
    }

    template <class OnMember>
    std::size_t members(std::size_t pos, OnMember&& on_member) const {
        return fast::object_members(text, pos, std::forward<OnMember>(on_member));
    }

    // A member the view keeps when it is a string (decoded into `storage`); any other value
    // leaves the slot empty.
    std::size_t string_member(std::size_t pos, std::size_t open, std::string& storage,
                              std::optional<std::string_view>& slot) const {
        if (text[pos] != '"') {
            slot.reset();
            return skip(pos, open);
        }
        bool escaped = false;
        const std::size_t end = fast::string_end(text, pos, escaped);
        if (end == kGiveUp) return kGiveUp;
        if (escaped) {
            PullReader decoder(text.substr(pos, end - pos));
            auto decoded = decoder.read_string();
            if (!decoded) return kGiveUp;
            storage.assign(*decoded);
        } else {
            storage.assign(text.substr(pos + 1, end - pos - 2));
        }
        slot = storage;
        return end;
    }

    // A "usage" object of plain counts at `pos` (its opening brace): the index after it, or
    // kGiveUp for anything else (other members, other values, a count the grammar or a
    // 64-bit count does not take), which the caller then reads as a value.
    std::size_t usage_counts(std::size_t pos, ChatUsageCounts& out) const {
        out = ChatUsageCounts{};
        return members(pos, [&](std::string_view name, std::size_t v) -> std::size_t {
            std::optional<std::uint64_t>* slot = name == "prompt_tokens"       ? &out.prompt_tokens
                                                 : name == "completion_tokens" ? &out.completion_tokens
                                                 : name == "total_tokens"      ? &out.total_tokens
                                                                               : nullptr;
            if (!slot) return kGiveUp;
            const char first = text[v];
            if (first < '0' || first > '9') return kGiveUp;
            std::uint64_t count = 0;
            std::size_t end = v;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - v < 20) {
                count = count * 10 + static_cast<std::uint64_t>(text[end] - '0');
                ++end;
            }
            if (end - v > 19 || (first == '0' && end - v > 1)) return kGiveUp;
            if (end < text.size() && (text[end] == '.' || text[end] == 'e' || text[end] == 'E')) return kGiveUp;
            *slot = count;
            return end;
        });
    }
};

}  // namespace

namespace {

// The finish reasons a stream mostly gives, as values made once, so a chunk's view points
// at one of them rather than at a value made for the chunk; nullptr for any other text.
const Value* usual_finish_reason(std::string_view reason) {
    static const Value kStop = "stop", kLength = "length", kToolCalls = "tool_calls";
    if (reason == "stop") return &kStop;
    if (reason == "length") return &kLength;
    if (reason == "tool_calls") return &kToolCalls;
    return nullptr;
}

}  // namespace

bool ChatChunkReader::read_fast(std::string_view text) {
    const ChunkScan scan{text};
    // The walk that reads a text the scan gives up on may rewrite id_ and model_.
    auto give_up = [this] {
        prefix_.clear();
        return false;
    };
    std::size_t pos = scan.ws(0);
    if (pos >= text.size() || text[pos] != '{') return give_up();
    // Where the text of the content that the view ends with lies, when it holds no escape:
    // every change of the view's content counts, so a later one drops the record.
    std::size_t content_changes = 0;
    std::size_t content_at = 0, content_end = 0, recorded_change = 0;
    // Where the delta object that the view's content came from lies, the change it made, and
    // its member count.
    std::size_t delta_open = 0, delta_close = 0, delta_change = 0, delta_members = 0;
    auto delta = [&](std::size_t at) -> std::size_t {
        view_.content.reset();
        view_.tool_calls = nullptr;
        ++content_changes;
        if (text[at] != '{') return scan.skip(at, 3);
        std::size_t members = 0;
        const std::size_t end = scan.members(at, [&](std::string_view name, std::size_t v) -> std::size_t {
            ++members;
            if (name == "content") {
                const std::size_t end = scan.string_member(v, 4, content_, view_.content);
                ++content_changes;
                // An escape always decodes shorter than it is written.
                if (end != kGiveUp && text[v] == '"' && content_.size() == end - v - 2) {
                    content_at = v + 1;
                    content_end = end - 1;
                    recorded_change = content_changes;
                }
                return end;
            }
            if (name == "tool_calls") return kGiveUp;
            return scan.skip(v, 4);
        });
        if (end != kGiveUp && view_.content) {
            delta_open = at;
            delta_close = end;
            delta_change = content_changes;
            delta_members = members;
        }
        return end;
    };
    auto choice = [&](std::size_t at) -> std::size_t {
        return scan.members(at, [&](std::string_view name, std::size_t v) -> std::size_t {
            if (name == "delta") return delta(v);
            if (name != "finish_reason") return scan.skip(v, 3);
            // null or a plain string; anything else is read by the walk.
            const std::size_t end = scan.skip(v, 3);
            if (end == kGiveUp) return kGiveUp;
            if (text[v] == 'n') {
                if (!finish_.is_null()) finish_ = Value();
            } else if (text[v] == '"' && text.substr(v, end - v).find('\\') == std::string_view::npos) {
                const std::string_view reason = text.substr(v + 1, end - v - 2);
                if (const Value* usual = usual_finish_reason(reason)) {
                    view_.finish = usual;
                    return end;
                }
                finish_ = std::string(reason);
            } else {
                return kGiveUp;
            }
            view_.finish = &finish_;
            return end;
        });
    };
    auto choices = [&](std::size_t at) -> std::size_t {
        view_.content.reset();
        view_.tool_calls = nullptr;
        view_.finish = nullptr;
        ++content_changes;
        if (text[at] != '[') return kGiveUp;
        at = scan.ws(at + 1);
        if (at < text.size() && text[at] == ']') return at + 1;
        bool first = true;
        while (true) {
            if (at >= text.size()) return kGiveUp;
            // The first choice is read; the others are checked and dropped.
            at = scan.ws(first && text[at] == '{' ? choice(at) : scan.skip(at, 2));
            first = false;
            if (at >= text.size()) return kGiveUp;
            if (text[at] == ']') return at + 1;
            if (text[at] != ',') return kGiveUp;
            at = scan.ws(at + 1);
        }
    };
    // The top-level members. A stream's chunks mostly repeat the bytes before "choices" (id,
    // object, created, model, fingerprint): when this text starts with the bytes the last
    // accepted scan saw up to the first "choices" value, the scan resumes there with the id
    // and model that prefix gave, which id_ and model_ still hold.
    auto usual_member = [&](std::string_view name, std::size_t v) -> std::size_t {
        if (name == "id") return scan.string_member(v, 1, id_, view_.id);
        if (name == "model") return scan.string_member(v, 1, model_, view_.model);
        if (name == "error") return kGiveUp;
        if (name == "usage") {
            // Plain counts are kept as such; null and any other value are kept as values.
            if (text[v] == '{') {
                const std::size_t end = scan.usage_counts(v, usage_counts_);
                if (end != kGiveUp) {
                    view_.usage = nullptr;
                    view_.usage_counts = &usage_counts_;
                    return end;
                }
            }
            // Stepped over by the scan, then read whole.
            const std::size_t end = scan.skip(v, 1);
            if (end == kGiveUp) return kGiveUp;
            if (text[v] == 'n') {
                usage_ = Value();
            } else {
                PullReader value_reader(text.substr(v, end - v), kChunkDepth);
                auto usage = value_reader.read_value();
                if (!usage) return kGiveUp;
                usage_ = std::move(*usage);
            }
            view_.usage = &usage_;
            view_.usage_counts = nullptr;
            return end;
        }
        return scan.skip(v, 1);
    };
    bool resume = !prefix_.empty() && text.size() > prefix_.size() &&
                  std::memcmp(text.data(), prefix_.data(), prefix_.size()) == 0;
    bool before_choices = !resume;
    if (resume) {
        if (prefix_id_) view_.id = id_;
        if (prefix_model_) view_.model = model_;
        pos = prefix_.size() - 1;
    } else {
        prefix_.clear();
        ++pos;
        if (fast::at_byte(text, pos, '}')) return scan.ws(pos + 1) == text.size();
    }
    while (true) {
        std::string_view name = "choices";
        if (!resume) {
            if (pos >= text.size() || text[pos] != '"') return give_up();
            bool escaped = false;
            const std::size_t name_end = fast::string_end(text, pos, escaped);
            if (name_end == kGiveUp || escaped) return give_up();
            name = text.substr(pos + 1, name_end - pos - 2);
            pos = name_end;
            if (!fast::at_byte(text, pos, ':')) return give_up();
            pos = scan.ws(pos + 1);
            if (pos >= text.size()) return give_up();
        }
        resume = false;
        if (name == "choices") {
            if (before_choices && !view_.usage && !view_.usage_counts) {
                prefix_.assign(text.substr(0, pos + 1));
                prefix_id_ = view_.id.has_value();
                prefix_model_ = view_.model.has_value();
            }
            before_choices = false;
            pos = choices(pos);
        } else {
            // A kept member after the prefix would leave id_ or model_ unlike what it gave.
            if (!before_choices && (name == "id" || name == "model")) prefix_.clear();
            pos = usual_member(name, pos);
        }
        if (fast::at_byte(text, pos, ',')) {
            pos = scan.ws(pos + 1);
            continue;
        }
        if (pos >= text.size() || text[pos] != '}') return give_up();
        break;
    }
    if (scan.ws(pos + 1) != text.size()) return give_up();
    // As it came when its content is the delta's only member, or when a shape made with the
    // content alone did not fit the chunk after it (a provider whose every delta holds more).
    if (recorded_change != 0 && recorded_change == content_changes && (delta_members == 1 || made_shape_missed_)) {
        shape_.assign(text);
        shape_head_ = content_at;
        shape_tail_ = content_end;
        shape_made_ = false;
    } else if (delta_change != 0 && delta_change == content_changes) {
        // A delta with other members (the role of a stream's first chunk, say) or a content
        // with escapes: the shape is this chunk with that delta holding the content alone,
        // as the next chunks mostly have it. Its view is this one's with another content.
        constexpr std::string_view kDelta = "{\"content\":\"\"}";
        const std::size_t rest = text.size() - delta_close;
        shape_.clear();
        shape_.resize(delta_open + kDelta.size() + rest);
        char* out = shape_.data();
        std::memcpy(out, text.data(), delta_open);
        std::memcpy(out + delta_open, kDelta.data(), kDelta.size());
        std::memcpy(out + delta_open + kDelta.size(), text.data() + delta_close, rest);
        shape_head_ = shape_tail_ = delta_open + kDelta.size() - 2;
        shape_made_ = true;
    } else {
        return true;
    }
    shape_event_ = shape_[0] == '{' && std::memchr(shape_.data(), '\n', shape_.size()) == nullptr;
    return true;
}

const ChatChunkView* ChatChunkReader::read_same_shape_event(std::string_view bytes, std::size_t& size) {
    constexpr std::string_view kData = "data: ";
    if (!shape_event_) return nullptr;
    const std::size_t head = kData.size() + shape_head_;
    const std::size_t tail = shape_.size() - shape_tail_;
    if (bytes.size() < head + tail + 2) return nullptr;
    const char* p = bytes.data();
    if (std::memcmp(p, kData.data(), kData.size()) != 0 ||
        std::memcmp(p + kData.size(), shape_.data(), shape_head_) != 0) {
        return nullptr;
    }
    // The content's plain bytes end at its closing quote, where the tail (which opens with
    // that quote) and the blank line must follow: then the block is that one line.
    const std::size_t last = bytes.size() - tail - 2;
    const std::size_t end = head + plain_json_prefix(bytes.substr(head, last - head));
    if (std::memcmp(p + end, shape_.data() + shape_tail_, tail) != 0 || p[end + tail] != '\n' ||
        p[end + tail + 1] != '\n') {
        return nullptr;
    }
    view_.content = bytes.substr(head, end - head);
    view_.content_plain = true;
    size = end + tail + 2;
    return &view_;
}

bool ChatChunkReader::read_same_shape(std::string_view text) {
    const std::size_t head = shape_head_;
    const std::size_t tail = shape_.size() - shape_tail_;
    if (shape_.empty() || text.size() < head + tail) return false;
    if (std::memcmp(text.data(), shape_.data(), head) != 0 ||
        std::memcmp(text.data() + text.size() - tail, shape_.data() + shape_tail_, tail) != 0) {
        return false;
    }
    // Printable ASCII but the quote and the backslash: the text is a string as the last one was.
    const std::string_view content = text.substr(head, text.size() - head - tail);
    if (!is_plain_json_text(content)) return false;
    view_.content = content;
    view_.content_plain = true;
    return true;
}

bool ChatChunkReader::reset() {
    constexpr std::size_t kKeptRoom = 4096;
    if (id_.capacity() + model_.capacity() + content_.capacity() + prefix_.capacity() + shape_.capacity() > kKeptRoom) {
        return false;
    }
    // Each member as a new reader has it; values that hold nothing are left as they are.
    view_ = ChatChunkView{};
    id_.clear();
    model_.clear();
    content_.clear();
    for (Value* v : {&usage_, &tool_calls_, &finish_, &whole_}) {
        if (!v->is_null()) *v = Value();
    }
    usage_counts_ = ChatUsageCounts{};
    prefix_.clear();
    prefix_id_ = false;
    prefix_model_ = false;
    shape_.clear();
    shape_head_ = 0;
    shape_tail_ = 0;
    shape_event_ = false;
    shape_made_ = false;
    made_shape_missed_ = false;
    return true;
}

const ChatChunkView* ChatChunkReader::read(std::string_view text) {
    const std::string_view json = without_bom(text);
    if (read_same_shape(json)) return &view_;
    made_shape_missed_ = shape_made_ && !shape_.empty();
    shape_.clear();
    shape_event_ = false;
    view_ = ChatChunkView{};
    if (read_fast(json)) return &view_;
    return read_walked(text);
}

const ChatChunkView* ChatChunkReader::read_walked(std::string_view text) {
    view_ = ChatChunkView{};
    PullReader r(without_bom(text), kMaxJsonDepth + 1);
    switch (walk(r)) {
        case JsonWalk::Read: return r.finish() ? &view_ : nullptr;
        case JsonWalk::Invalid: return nullptr;
        case JsonWalk::Whole: break;
    }
    auto whole = parse_json(text);
    if (!whole) return nullptr;
    whole_ = std::move(*whole);
    view_ = view_chat_chunk(whole_);
    return &view_;
}

JsonWalk ChatChunkReader::walk(PullReader& r) {
    auto kind = r.peek_kind();
    if (!kind) return JsonWalk::Invalid;
    if (*kind != ValueKind::Object) return JsonWalk::Whole;
    return walk_members(r, [&](std::string_view name) {
        if (name == "choices") return walk_choices(r);
        if (name == "id") return walk_checked(read_string_member(r, id_, view_.id));
        if (name == "model") return walk_checked(read_string_member(r, model_, view_.model));
        if (name == "usage") return walk_checked(read_value_member(r, usage_, view_.usage));
        if (name == "error") return JsonWalk::Whole;
        return walk_checked(r.skip_value(true).ok());
    });
}

JsonWalk ChatChunkReader::walk_choices(PullReader& r) {
    // A repeated "choices" replaces the earlier one.
    view_.content.reset();
    view_.tool_calls = nullptr;
    view_.finish = nullptr;
    auto kind = r.peek_kind();
    if (!kind) return JsonWalk::Invalid;
    if (*kind != ValueKind::Array) return JsonWalk::Whole;
    if (!r.begin_array()) return JsonWalk::Invalid;
    auto more = r.next_element();
    if (!more) return JsonWalk::Invalid;
    if (!*more) return JsonWalk::Read;
    kind = r.peek_kind();
    if (!kind) return JsonWalk::Invalid;
    if (*kind == ValueKind::Object) {
        const JsonWalk w = walk_members(r, [&](std::string_view name) {
            if (name == "delta") return walk_delta(r);
            if (name == "finish_reason") return walk_checked(read_value_member(r, finish_, view_.finish));
            return walk_checked(r.skip_value(true).ok());
        });
        if (w != JsonWalk::Read) return w;
    } else if (!r.skip_value(true)) {
        return JsonWalk::Invalid;
    }
    // The other choices are checked and dropped.
    while (true) {
        more = r.next_element();
        if (!more) return JsonWalk::Invalid;
        if (!*more) return JsonWalk::Read;
        if (!r.skip_value(true)) return JsonWalk::Invalid;
    }
}

JsonWalk ChatChunkReader::walk_delta(PullReader& r) {
    // A repeated "delta" replaces the earlier one; one that is not an object has no members.
    view_.content.reset();
    view_.tool_calls = nullptr;
    auto kind = r.peek_kind();
    if (!kind) return JsonWalk::Invalid;
    if (*kind != ValueKind::Object) return walk_checked(r.skip_value(true).ok());
    return walk_members(r, [&](std::string_view name) {
        if (name == "content") return walk_checked(read_string_member(r, content_, view_.content));
        if (name != "tool_calls") return walk_checked(r.skip_value(true).ok());
        view_.tool_calls = nullptr;
        auto value_kind = r.peek_kind();
        if (!value_kind) return JsonWalk::Invalid;
        if (*value_kind != ValueKind::Array) return walk_checked(r.skip_value(true).ok());
        return walk_checked(read_value_member(r, tool_calls_, view_.tool_calls));
    });
}

}  // namespace zarvex::proxy::translation
