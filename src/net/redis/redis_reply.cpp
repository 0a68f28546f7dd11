#include "net/redis/redis_reply.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include "core/error.hpp"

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

void append_count(std::string& out, char tag, std::size_t n) {
    char digits[24];
    digits[0] = tag;
    const auto end = std::to_chars(digits + 1, digits + sizeof digits - 2, n).ptr;
    end[0] = '\r';
    end[1] = '\n';
    out.append(digits, static_cast<std::size_t>(end + 2 - digits));
}

}  // namespace

// RESP array of bulk strings: *<n>\r\n then $<len>\r\n<bytes>\r\n per argument.
void append_command(std::string& out, const RedisCommand& command) {
    const auto& args = command.args();
    std::size_t size = 16;
    for (const auto& a : args) size += a.size() + 16;
    if (out.capacity() < out.size() + size) out.reserve(std::max(out.size() + size, 2 * out.capacity()));
    append_count(out, '*', args.size());
    for (const auto& a : args) {
        append_count(out, '$', a.size());
        out += a;
        out += "\r\n";
    }
}

namespace {

RedisReply convert(const redisReply* r) {
    switch (r->type) {
        case REDIS_REPLY_STRING: return RedisReply{std::string(r->str, r->len)};
        case REDIS_REPLY_INTEGER: return RedisReply{static_cast<std::int64_t>(r->integer)};
        case REDIS_REPLY_STATUS: return RedisReply{RedisStatus{std::string(r->str, r->len)}};
        case REDIS_REPLY_ERROR: return RedisReply{RedisErrorReply{std::string(r->str, r->len)}};
        case REDIS_REPLY_ARRAY: {
            RedisArray items;
            items.reserve(r->elements);
            for (std::size_t i = 0; i < r->elements; ++i) items.push_back(convert(r->element[i]));
            return RedisReply{std::move(items)};
        }
        default: return RedisReply{};
    }
}

}  // namespace

struct RedisReplyReader::Parser {
    redisReader* reader = redisReaderCreate();
    ~Parser() {
        if (reader) redisReaderFree(reader);
    }
};

// Follows the RESP framing of the bytes fed, without building anything, to check each
// header against the bounds before the parser acts on it.
struct RedisReplyReader::Bounds {
    enum class State { Type, Line, Bulk };
    State state = State::Type;
    char type = 0;
    std::uint64_t line_bytes = 0;
    std::string number;                 // the digits of a '*' or '$' header
    std::uint64_t bulk_left = 0;        // payload bytes and CRLF still to come
    std::vector<std::int64_t> open;     // elements still due in each open multi-bulk
    std::uint64_t declared = 0;         // elements declared so far in the current reply

    // One element (a scalar, a bulk string or a whole multi-bulk) is complete.
    void element_done() {
        while (!open.empty()) {
            if (--open.back() > 0) return;
            open.pop_back();
        }
        declared = 0;  // a whole reply ended
    }

    // The header's number; none when it is not one (the parser reports that).
    std::optional<std::int64_t> header_number() const {
        std::string_view digits(number);
        if (!digits.empty() && digits.back() == '\r') digits.remove_suffix(1);
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return v;
    }

    // An empty text, or why the bytes pass a bound.
    std::string feed(const char* data, std::size_t size) {
        std::size_t i = 0;
        while (i < size) {
            switch (state) {
                case State::Type:
                    type = data[i++];
                    state = State::Line;
                    line_bytes = 0;
                    number.clear();
                    break;
                case State::Line: {
                    const char c = data[i++];
                    if (c != '\n') {
                        if (++line_bytes > kMaxRedisLineBytes)
                            return fmt::format("reply line longer than {} bytes", kMaxRedisLineBytes);
                        if ((type == '*' || type == '$') && number.size() < 32) number.push_back(c);
                        break;
                    }
                    state = State::Type;
                    if (type == '*') {
                        const auto n = header_number();
                        if (!n) return {};  // not RESP: the parser says so
                        if (*n <= 0) {
                            element_done();
                            break;
                        }
                        const auto count = static_cast<std::uint64_t>(*n);
                        if (count > kMaxRedisReplyElements - declared)
                            return fmt::format("multi-bulk reply of {} elements is over the limit of {}", count,
                                               kMaxRedisReplyElements);
                        declared += count;
                        open.push_back(*n);
                    } else if (type == '$') {
                        const auto n = header_number();
                        if (!n) return {};
                        if (*n < 0) {
                            element_done();
                            break;
                        }
                        if (static_cast<std::uint64_t>(*n) > kMaxRedisBulkBytes)
                            return fmt::format("bulk string of {} bytes is over the limit of {}", *n, kMaxRedisBulkBytes);
                        bulk_left = static_cast<std::uint64_t>(*n) + 2;
                        state = State::Bulk;
                    } else {
                        element_done();
                    }
                    break;
                }
                case State::Bulk: {
                    const auto take = std::min<std::uint64_t>(bulk_left, size - i);
                    i += static_cast<std::size_t>(take);
                    bulk_left -= take;
                    if (bulk_left == 0) {
                        state = State::Type;
                        element_done();
                    }
                    break;
                }
            }
        }
        return {};
    }
};

RedisReplyReader::RedisReplyReader() : parser_(std::make_unique<Parser>()), bounds_(std::make_unique<Bounds>()) {
    if (!parser_->reader) throw std::bad_alloc();
}
RedisReplyReader::~RedisReplyReader() = default;

bool RedisReplyReader::feed(const char* data, std::size_t size) {
    if (!error_.empty()) return false;
    if (auto over = bounds_->feed(data, size); !over.empty()) {
        error_ = std::move(over);
        return false;
    }
    if (redisReaderFeed(parser_->reader, data, size) != REDIS_OK) {
        error_ = parser_->reader->errstr;
        if (error_.empty()) error_ = "unreadable reply";
        return false;
    }
    return true;
}

RedisResult<std::optional<RedisReply>> RedisReplyReader::next() {
    void* raw = nullptr;
    if (redisReaderGetReply(parser_->reader, &raw) != REDIS_OK) {
        return RedisError{RedisError::Kind::Protocol, fmt::format("redis protocol error: {}", parser_->reader->errstr)};
    }
    if (raw == nullptr) return std::optional<RedisReply>{};
    auto* reply = static_cast<redisReply*>(raw);
    RedisReply out = convert(reply);
    freeReplyObject(reply);
    return std::optional<RedisReply>{std::move(out)};
}

}  // namespace zarvex::net
