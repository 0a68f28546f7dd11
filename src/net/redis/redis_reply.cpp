#include "net/redis/redis_reply.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text/join.hpp"

namespace zarvex::net {

bool operator==(const RedisReply& a, const RedisReply& b) { return a.value == b.value; }

std::string RedisReply::describe() const {
    struct Visitor {
        std::string operator()(const RedisNil&) const { return "(nil)"; }
        std::string operator()(std::int64_t v) const { return fmt::format("(integer) {}", v); }
        std::string operator()(const std::string& s) const { return core::debug_quote(s); }
        std::string operator()(const RedisStatus& s) const { return "+" + s.text; }
        std::string operator()(const RedisErrorReply& e) const { return "-" + e.message; }
        std::string operator()(const RedisArray& a) const {
            std::string out = "[";
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i) out += ", ";
                out += a[i].describe();
            }
            return out + "]";
        }
    };
    return std::visit(Visitor{}, value);
}

namespace {

// Writes "<tag><n>\r\n" at `at`: the end of what it wrote. Counts and sizes below 100, as
// most are, are written digit by digit.
[[gnu::always_inline]] inline char* put_count(char* at, char tag, std::size_t n) {
    *at++ = tag;
    if (n < 10) {
        *at++ = static_cast<char>('0' + n);
    } else if (n < 100) {
        at[0] = static_cast<char>('0' + n / 10);
        at[1] = static_cast<char>('0' + n % 10);
        at += 2;
    } else {
        at = std::to_chars(at, at + 20, n).ptr;
    }
    *at++ = '\r';
    *at++ = '\n';
    return at;
}

}  // namespace

void RedisCommand::make_room(std::size_t bytes) {
    if (bytes <= room_) return;
    auto bigger = std::make_unique_for_overwrite<char[]>(bytes);
    if (used_ > 0) std::memcpy(bigger.get(), wire_.get(), used_);
    wire_ = std::move(bigger);
    room_ = bytes;
}

char* RedisCommand::start_arg(std::size_t size) {
    // "$<len>\r\n" is at most 23 bytes.
    const std::size_t most = used_ + 23 + size + 2;
    // Room for a few more arguments of this size: commands take their keys one by one.
    if (room_ < most) make_room(std::max<std::size_t>({2 * most, 2 * room_, 128}));
    return put_count(wire_.get() + used_, '$', size);
}

void RedisCommand::end_arg(char* at) {
    at[0] = '\r';
    at[1] = '\n';
    used_ = static_cast<std::size_t>(at + 2 - wire_.get());
    ++count_;
}

void RedisCommand::put(std::string_view a) {
    char* at = start_arg(a.size());
    core::text::copy_bytes(at, a.data(), a.size());
    end_arg(at + a.size());
}

RedisCommand& RedisCommand::arg_joined(char separator, std::span<const std::string_view> parts) {
    end_arg(core::text::join_into(start_arg(core::text::joined_size(parts)), separator, parts));
    return *this;
}

RedisCommand& RedisCommand::args_wire(std::string_view wire, std::size_t count) {
    if (room_ < used_ + wire.size()) make_room(std::max(used_ + wire.size(), 2 * room_));
    if (!wire.empty()) std::memcpy(wire_.get() + used_, wire.data(), wire.size());
    used_ += wire.size();
    count_ += count;
    return *this;
}

void append_arg(std::string& out, std::string_view arg) {
    char head[24];
    const char* end = put_count(head, '$', arg.size());
    out.append(head, static_cast<std::size_t>(end - head));
    out.append(arg);
    out.append("\r\n", 2);
}

std::vector<std::string> RedisCommand::args() const {
    std::vector<std::string> out;
    out.reserve(count_);
    const std::string_view all = wire();
    std::size_t at = 0;
    while (at < used_) {
        // "$<len>\r\n<bytes>\r\n", as `put` wrote it
        const std::size_t line_end = all.find('\r', at);
        std::size_t len = 0;
        std::from_chars(all.data() + at + 1, all.data() + line_end, len);
        out.emplace_back(all.substr(line_end + 2, len));
        at = line_end + 2 + len + 2;
    }
    return out;
}

// RESP array of bulk strings: *<n>\r\n, then the arguments as the command keeps them.
void append_command(std::string& out, const RedisCommand& command) {
    char head[24];
    char* end = put_count(head, '*', command.size());
    const auto head_size = static_cast<std::size_t>(end - head);
    const std::string_view wire = command.wire();
    const std::size_t start = out.size();
    const std::size_t size = head_size + wire.size();
    if (out.capacity() < start + size) out.reserve(std::max(start + size, 2 * out.capacity()));
    // Appended, not resized and overwritten: the room is not cleared first.
    out.append(head, head_size);
    out.append(wire.data(), wire.size());
}

void append_command(std::string& out, std::initializer_list<std::string_view> args) {
    // "*<n>\r\n" and each "$<len>\r\n" take at most 24 bytes: the room is made once, the
    // bytes written in place, and the text cut to what they took.
    std::size_t most = 24;
    for (std::string_view a : args) most += 24 + a.size() + 2;
    const std::size_t start = out.size();
    if (out.capacity() < start + most) out.reserve(std::max(start + most, 2 * out.capacity()));
    out.resize(start + most);
    char* const first = out.data() + start;
    char* at = put_count(first, '*', args.size());
    for (std::string_view a : args) {
        at = put_count(at, '$', a.size());
        core::text::copy_bytes(at, a.data(), a.size());
        at += a.size();
        at[0] = '\r';
        at[1] = '\n';
        at += 2;
    }
    out.resize(start + static_cast<std::size_t>(at - first));
}

namespace {

// Deepest nesting of multi-bulk replies read: no command the system sends is answered past
// three levels, and a reply is freed and described recursively.
constexpr std::size_t kMaxRedisReplyDepth = 7;
// Bytes of a line looked at one by one before its end is searched for.
constexpr std::size_t kShortLine = 24;

// A strict decimal int64 (optional '-', digits only), as RESP writes lengths and integers.
// Up to 18 digits cannot overflow and are added up in place; longer ones go to from_chars.
[[gnu::always_inline]] inline bool parse_int64(std::string_view text, std::int64_t& out) {
    const bool negative = !text.empty() && text.front() == '-';
    const std::size_t digits = text.size() - (negative ? 1 : 0);
    if (digits == 0) return false;
    if (digits <= 18) {
        std::int64_t v = 0;
        for (std::size_t i = negative ? 1 : 0; i < text.size(); ++i) {
            const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(text[i])) - '0';
            if (d > 9) return false;
            v = v * 10 + static_cast<std::int64_t>(d);
        }
        out = negative ? -v : v;
        return true;
    }
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    out = v;
    return true;
}

std::string byte_text(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x21 && b <= 0x7E) return fmt::format("'{}'", c);
    return fmt::format("0x{:02x}", b);
}

}  // namespace

// The replies under construction: one frame per open multi-bulk, innermost last.
struct RedisReplyReader::Parser {
    struct Frame {
        std::int64_t left;  // elements still due
        RedisArray items;
    };
    std::vector<Frame> open;
    std::uint64_t declared = 0;     // elements declared by the multi-bulk headers of the current reply
    bool in_bulk = false;           // a '$' header was read; its payload and CRLF are due
    std::size_t bulk_bytes = 0;
    std::size_t line_scanned = 0;   // bytes of a partial line already known to hold no CRLF
    std::vector<RedisReply> ready;  // whole replies not yet taken
    std::size_t taken = 0;
    std::optional<std::string> broken;  // why the bytes stopped being RESP; delivered after `ready`
    std::string buffer;                 // fed bytes not yet consumed: a partial line or bulk payload
    FlatTarget flat_target = nullptr;   // where a multi-bulk reply is read in place, if anywhere
    void* flat_context = nullptr;

    // One element is whole, built in place from `args`: it joins the innermost open
    // multi-bulk, closing every one it completes, or is a whole reply.
    template <class... Args>
    void complete(Args&&... args) {
        if (open.empty()) {
            ready.emplace_back(std::forward<Args>(args)...);
            declared = 0;
            return;
        }
        Frame& top = open.back();
        top.items.emplace_back(std::forward<Args>(args)...);
        if (--top.left == 0) close_frames();
    }

    // The innermost open multi-bulk has all its elements.
    void close_frames() {
        RedisReply reply{std::in_place_type<RedisArray>, std::move(open.back().items)};
        open.pop_back();
        while (!open.empty()) {
            Frame& top = open.back();
            top.items.push_back(std::move(reply));
            if (--top.left > 0) return;
            reply = RedisReply{std::in_place_type<RedisArray>, std::move(top.items)};
            open.pop_back();
        }
        ready.push_back(std::move(reply));
        declared = 0;
    }

    // A whole multi-bulk of at most kFlatElements bulk strings and nils at the start of
    // `data`, as an MGET answers, read in one pass: the bytes it took, or 0 (nothing taken)
    // for any other bytes, a part of one included, which the general reading below then reads
    // and judges. It gives what that reading would.
    std::size_t whole_flat_array(const char* data, std::size_t size) {
        constexpr std::size_t kFlatElements = 64;
        constexpr std::size_t kFlatLengthDigits = 6;  // far within the bulk bound
        const auto digit = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; };
        std::size_t at = 1;
        std::size_t count = 0;
        while (at < size && at < 3 && digit(data[at]) <= 9) count = count * 10 + digit(data[at++]);
        if (at == 1 || count == 0 || count > kFlatElements || size - at < 2 || data[at] != '\r' || data[at + 1] != '\n')
            return 0;
        at += 2;
        RedisArray items;
        items.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (size - at < 5 || data[at] != '$') return 0;
            ++at;
            if (data[at] == '-') {
                if (std::memcmp(data + at, "-1\r\n", 4) != 0) return 0;
                items.emplace_back();
                at += 4;
                continue;
            }
            const std::size_t start = at;
            std::size_t length = 0;
            while (at < size && at - start < kFlatLengthDigits && digit(data[at]) <= 9)
                length = length * 10 + digit(data[at++]);
            if (at == start || size - at < 2 || data[at] != '\r' || data[at + 1] != '\n') return 0;
            at += 2;
            if (size - at < length + 2 || data[at + length] != '\r' || data[at + length + 1] != '\n') return 0;
            items.emplace_back(std::in_place_type<std::string>, data + at, length);
            at += length + 2;
        }
        ready.emplace_back(std::in_place_type<RedisArray>, std::move(items));
        return at;
    }

    // A whole multi-bulk of `flat.expected` short bulk strings and nils at the start of
    // `data`, read into `flat`: the bytes it took, or 0 (nothing taken, `flat` not filled) for
    // any other bytes, which the readings above and below then read and judge.
    static std::size_t whole_flat_array_in_place(const char* data, std::size_t size, RedisFlatArray& flat) {
        const auto digit = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; };
        const std::size_t count = flat.expected;
        if (count == 0 || count > RedisFlatArray::kMaxItems || size < 4) return 0;
        std::size_t at = 1;
        if (count < 10) {
            if (digit(data[1]) != count) return 0;
            at = 2;
        } else {
            if (digit(data[1]) != count / 10 || digit(data[2]) != count % 10) return 0;
            at = 3;
        }
        if (size - at < 2 || data[at] != '\r' || data[at + 1] != '\n') return 0;
        at += 2;
        for (std::size_t i = 0; i < count; ++i) {
            // "$-1\r\n" or "$<length>\r\n<text>\r\n", the length of one or two digits.
            if (size - at < 5 || data[at] != '$') return 0;
            std::size_t length = digit(data[at + 1]);
            if (length > 9) {
                if (std::memcmp(data + at + 1, "-1\r\n", 4) != 0) return 0;
                flat.sizes[i] = RedisFlatArray::kNil;
                at += 5;
                continue;
            }
            at += 2;
            if (const unsigned d = digit(data[at]); d <= 9) {
                length = length * 10 + d;
                ++at;
            }
            if (length > RedisFlatArray::kMaxText || size - at < length + 4 || data[at] != '\r' || data[at + 1] != '\n' ||
                data[at + 2 + length] != '\r' || data[at + 3 + length] != '\n')
                return 0;
            at += 2;
            flat.sizes[i] = static_cast<std::uint8_t>(length);
            core::text::copy_bytes(flat.texts[i], data + at, length);
            at += length + 2;
        }
        flat.filled = true;
        return at;
    }

    // Parses `data` as far as it holds whole elements: the bytes consumed. A bound passed
    // sets `over`; bytes that are not RESP set `broken`. Either ends the parse.
    std::size_t parse(const char* data, std::size_t size, std::string& over) {
        std::size_t pos = 0;
        while (pos < size && !broken) {
            if (in_bulk) {
                if (size - pos < bulk_bytes + 2) break;
                if (data[pos + bulk_bytes] != '\r' || data[pos + bulk_bytes + 1] != '\n') {
                    broken = "bulk string not followed by CRLF";
                    break;
                }
                const char* value = data + pos;
                pos += bulk_bytes + 2;
                in_bulk = false;
                complete(std::in_place_type<std::string>, value, bulk_bytes);
                continue;
            }
            if (data[pos] == '*' && open.empty() && line_scanned == 0) {
                if (flat_target) {
                    if (RedisFlatArray* flat = flat_target(flat_context, ready.size() - taken)) {
                        if (const std::size_t used = whole_flat_array_in_place(data + pos, size - pos, *flat)) {
                            ready.emplace_back();
                            declared = 0;
                            pos += used;
                            continue;
                        }
                    }
                }
                if (const std::size_t used = whole_flat_array(data + pos, size - pos)) {
                    pos += used;
                    continue;
                }
            }
            // A line: its type byte, its text, CRLF.
            const char* text = data + pos + 1;
            const std::size_t avail = size - pos - 1;
            std::size_t at = line_scanned;
            std::size_t crlf = std::string_view::npos;
            if (at == 0) {
                // Most lines are a few bytes ("$3", ":12"): their first bytes are looked at
                // one by one before a search is called.
                const std::size_t near = std::min<std::size_t>(avail, kShortLine);
                while (at < near && text[at] != '\n') ++at;
                if (at < near) {
                    if (at > 0 && text[at - 1] == '\r') crlf = at - 1;
                    ++at;
                }
            }
            while (crlf == std::string_view::npos && at < avail) {
                const void* nl = std::memchr(text + at, '\n', avail - at);
                if (!nl) {
                    at = avail;
                    break;
                }
                const std::size_t i = static_cast<std::size_t>(static_cast<const char*>(nl) - text);
                if (i > 0 && text[i - 1] == '\r') {
                    crlf = i - 1;
                    break;
                }
                at = i + 1;
            }
            // The line's bytes before its final LF, its CR included.
            const std::size_t line_bytes = crlf == std::string_view::npos ? avail : crlf + 1;
            if (line_bytes > kMaxRedisLineBytes) {
                over = fmt::format("reply line longer than {} bytes", kMaxRedisLineBytes);
                return pos;
            }
            if (crlf == std::string_view::npos) {
                // A CR at the end may yet be followed by its LF.
                line_scanned = avail > 0 && text[avail - 1] == '\r' ? avail - 1 : avail;
                break;
            }
            line_scanned = 0;
            const char type = data[pos];
            const std::string_view line(text, crlf);
            pos += 1 + crlf + 2;
            // A '$' or '*' header: its length, -1 for nil.
            std::int64_t length = 0;
            if (type == '$' || type == '*') {
                if (!parse_int64(line, length) || length < -1) {
                    broken = type == '$' ? "bad bulk string length" : "bad multi-bulk length";
                    return pos;
                }
                if (length == -1) {
                    complete();
                    continue;
                }
            }
            switch (type) {
                case '+': complete(std::in_place_type<RedisStatus>, RedisStatus{std::string(line)}); break;
                case '-': complete(std::in_place_type<RedisErrorReply>, RedisErrorReply{std::string(line)}); break;
                case ':': {
                    std::int64_t v = 0;
                    if (!parse_int64(line, v)) {
                        broken = "bad integer value";
                        return pos;
                    }
                    complete(std::in_place_type<std::int64_t>, v);
                    break;
                }
                case '$':
                    if (static_cast<std::uint64_t>(length) > kMaxRedisBulkBytes) {
                        over = fmt::format("bulk string of {} bytes is over the limit of {}", length, kMaxRedisBulkBytes);
                        return pos;
                    }
                    in_bulk = true;
                    bulk_bytes = static_cast<std::size_t>(length);
                    break;
                case '*': {
                    if (length == 0) {
                        complete(std::in_place_type<RedisArray>);
                        break;
                    }
                    const auto count = static_cast<std::uint64_t>(length);
                    if (count > kMaxRedisReplyElements - declared) {
                        over = fmt::format("multi-bulk reply of {} elements is over the limit of {}", count,
                                           kMaxRedisReplyElements);
                        return pos;
                    }
                    if (open.size() == kMaxRedisReplyDepth) {
                        over = fmt::format("multi-bulk reply nested deeper than {} levels", kMaxRedisReplyDepth);
                        return pos;
                    }
                    declared += count;
                    Frame frame{length, {}};
                    // Room grows with the elements that arrive, not with what the header claims.
                    frame.items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 64)));
                    open.push_back(std::move(frame));
                    break;
                }
                default: broken = fmt::format("got {} as reply type byte", byte_text(type)); return pos;
            }
        }
        return pos;
    }
};

RedisReplyReader::RedisReplyReader() : parser_(std::make_unique<Parser>()) {}
RedisReplyReader::~RedisReplyReader() = default;

bool RedisReplyReader::feed(const char* data, std::size_t size) {
    if (!error_.empty()) return false;
    Parser& p = *parser_;
    if (p.broken) return true;  // nothing after bytes that are not RESP is read
    std::string over;
    if (p.buffer.empty()) {
        // The usual case: whole replies in the bytes read, parsed where they lie.
        const std::size_t used = p.parse(data, size, over);
        if (over.empty() && !p.broken && used < size) p.buffer.assign(data + used, size - used);
    } else {
        p.buffer.append(data, size);
        const std::size_t used = p.parse(p.buffer.data(), p.buffer.size(), over);
        p.buffer.erase(0, used);
    }
    if (!over.empty()) {
        error_ = std::move(over);
        return false;
    }
    return true;
}

RedisResult<std::optional<RedisReply>> RedisReplyReader::next() {
    Parser& p = *parser_;
    if (p.taken < p.ready.size()) {
        std::optional<RedisReply> out{std::move(p.ready[p.taken++])};
        if (p.taken == p.ready.size()) {
            p.ready.clear();
            p.taken = 0;
        }
        return out;
    }
    if (p.broken) return RedisError{RedisError::Kind::Protocol, fmt::format("redis protocol error: {}", *p.broken)};
    return std::optional<RedisReply>{};
}

std::span<RedisReply> RedisReplyReader::ready() {
    Parser& p = *parser_;
    return std::span<RedisReply>(p.ready).subspan(p.taken);
}

void RedisReplyReader::read_in_place(FlatTarget target, void* context) {
    parser_->flat_target = target;
    parser_->flat_context = context;
}

void RedisReplyReader::clear_ready() {
    parser_->ready.clear();
    parser_->taken = 0;
}

}  // namespace zarvex::net
