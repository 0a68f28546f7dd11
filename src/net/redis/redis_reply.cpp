#include "net/redis/redis_reply.hpp"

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

void append_command(std::string& out, const RedisCommand& command) {
    const auto& args = command.args();
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    char* formatted = nullptr;
    int len = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(), lens.data());
    if (len < 0 || formatted == nullptr) throw std::bad_alloc();
    out.append(formatted, static_cast<std::size_t>(len));
    redisFreeCommand(formatted);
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

RedisReplyReader::RedisReplyReader() : parser_(std::make_unique<Parser>()) {
    if (!parser_->reader) throw std::bad_alloc();
}
RedisReplyReader::~RedisReplyReader() = default;

bool RedisReplyReader::feed(const char* data, std::size_t size) {
    return redisReaderFeed(parser_->reader, data, size) == REDIS_OK;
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
