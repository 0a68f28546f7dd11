#pragma once
// Redis replies, commands and client failures, and the RESP codec.

#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace zarvex::net {

struct RedisNil {
    friend bool operator==(const RedisNil&, const RedisNil&) = default;
};
struct RedisStatus {  // a simple-string reply such as OK or QUEUED
    std::string text;
    friend bool operator==(const RedisStatus&, const RedisStatus&) = default;
};
struct RedisErrorReply {  // an error reply such as "ERR value is not an integer or out of range"
    std::string message;
    friend bool operator==(const RedisErrorReply&, const RedisErrorReply&) = default;
};

struct RedisReply;
using RedisArray = std::vector<RedisReply>;

// One reply: nil, integer, bulk string (binary-safe), status, error or array.
struct RedisReply {
    using Value = std::variant<RedisNil, std::int64_t, std::string, RedisStatus, RedisErrorReply, RedisArray>;
    Value value;

    RedisReply() = default;
    RedisReply(Value v) : value(std::move(v)) {}
    template <class T, class... Args>
    explicit RedisReply(std::in_place_type_t<T> type, Args&&... args) : value(type, std::forward<Args>(args)...) {}

    bool is_nil() const { return std::holds_alternative<RedisNil>(value); }
    bool is_error() const { return std::holds_alternative<RedisErrorReply>(value); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value); }
    const std::string* string() const { return std::get_if<std::string>(&value); }  // bulk string
    const RedisErrorReply* error() const { return std::get_if<RedisErrorReply>(&value); }
    const RedisArray* array() const { return std::get_if<RedisArray>(&value); }

    // A short, readable form for diagnostics: (nil), (integer) 5, "text", +OK, -ERR ..., [a, b].
    std::string describe() const;
};
bool operator==(const RedisReply& a, const RedisReply& b);

// A failure of the client (as opposed to an error reply, which is a reply).
struct RedisError {
    enum class Kind {
        Connect,   // the connection could not be opened (refused, unreachable, handshake, 1 s limit)
        Timeout,   // a command or pipeline got no reply within its limit
        Io,        // the connection broke while the command was outstanding
        Closed,    // the connection was already closed when the command was sent
        Protocol,  // the server sent something that is not RESP or not expected
        Server,    // the server answered the command with an error reply
        Aborted,   // EXEC answered nil: the transaction was not run
    };
    Kind kind = Kind::Io;
    std::string message;
};

template <class T>
using RedisResult = core::Result<T, RedisError>;

// One command with its arguments, each sent as a binary-safe bulk string. The arguments are
// kept as they go on the wire ("$<len>\r\n<bytes>\r\n" each), so building a command copies
// each argument once and sending it is one copy of the whole.
class RedisCommand {
public:
    // The name and any leading text arguments: RedisCommand{"GET", key}.
    template <class... Args>
        requires(std::convertible_to<const Args&, std::string_view> && ...)
    explicit RedisCommand(std::string_view name, const Args&... args) {
        std::size_t room = name.size();
        ((room += std::string_view(args).size()), ...);
        make_room(room + 25 * (1 + sizeof...(Args)));
        put(name);
        (put(std::string_view(args)), ...);
    }

    // A command whose arguments are added one by one, with room for `args` of them of at
    // most `bytes` bytes together: adding them makes no further allocation.
    static RedisCommand with_room(std::string_view name, std::size_t args, std::size_t bytes) {
        RedisCommand c;
        c.make_room(name.size() + bytes + 25 * (1 + args));
        c.put(name);
        return c;
    }

    RedisCommand(const RedisCommand& other) : count_(other.count_) {
        make_room(other.used_);
        if (other.used_ > 0) std::memcpy(wire_.get(), other.wire_.get(), other.used_);
        used_ = other.used_;
    }
    RedisCommand& operator=(const RedisCommand& other) {
        if (this != &other) *this = RedisCommand(other);
        return *this;
    }
    // A moved-from command is empty, as a moved-from string is.
    RedisCommand(RedisCommand&& other) noexcept
        : wire_(std::move(other.wire_)),
          room_(std::exchange(other.room_, 0)),
          used_(std::exchange(other.used_, 0)),
          count_(std::exchange(other.count_, 0)) {}
    RedisCommand& operator=(RedisCommand&& other) noexcept {
        wire_ = std::move(other.wire_);
        room_ = std::exchange(other.room_, 0);
        used_ = std::exchange(other.used_, 0);
        count_ = std::exchange(other.count_, 0);
        return *this;
    }

    RedisCommand& arg(std::string_view a) {
        put(a);
        return *this;
    }
    RedisCommand& arg(const char* a) { return arg(std::string_view(a)); }
    RedisCommand& arg(const std::string& a) { return arg(std::string_view(a)); }
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    RedisCommand& arg(I value) {
        return arg(std::string_view(std::to_string(value)));
    }
    // One argument: the parts joined by `separator`, written straight into the command.
    RedisCommand& arg_joined(char separator, std::span<const std::string_view> parts);
    // `count` arguments already in their wire form, as `append_arg` writes them (for a caller
    // that sends the same arguments often and keeps their bytes), appended as they are.
    RedisCommand& args_wire(std::string_view wire, std::size_t count);

    // The number of arguments, the name included.
    std::size_t size() const { return count_; }
    // The arguments read back, the name first: for diagnostics and tests.
    std::vector<std::string> args() const;
    std::string name() const { return args().front(); }
    // The arguments as they go on the wire, without the leading count.
    std::string_view wire() const { return {wire_.get(), used_}; }

private:
    RedisCommand() = default;
    // Room for `bytes` bytes in all, the ones written kept; the room is not cleared.
    void make_room(std::size_t bytes);
    void put(std::string_view a);
    // Makes room for an argument of `size` bytes and writes its header: where its bytes go.
    char* start_arg(std::size_t size);
    // Ends the argument whose bytes end at `at`.
    void end_arg(char* at);

    std::unique_ptr<char[]> wire_;  // `room_` bytes: the first `used_` hold the arguments
    std::size_t room_ = 0;
    std::size_t used_ = 0;
    std::size_t count_ = 0;
};

// Appends `arg` to `out` in the wire form a command keeps its arguments in.
void append_arg(std::string& out, std::string_view arg);

// Appends the RESP form of `command` to `out`.
void append_command(std::string& out, const RedisCommand& command);
// The same for a command given as its arguments, the name first, written straight into
// `out` without a command of its own.
void append_command(std::string& out, std::initializer_list<std::string_view> args);

// Incremental RESP (version 2) reader: feed bytes, take whole replies. Bounds on one reply,
// checked at each header, before anything is built for it: elements declared by the
// multi-bulk headers of one reply together, bytes of one bulk string, bytes of one line.
// Multi-bulk replies nest at most seven levels.
inline constexpr std::uint64_t kMaxRedisReplyElements = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxRedisBulkBytes = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kMaxRedisLineBytes = std::uint64_t{1} << 20;

// A room in a caller's frame for the reply to one command, read there straight from the bytes
// with no reply built: a multi-bulk of exactly `expected` items (at most kMaxItems), each a
// bulk string of at most kMaxText bytes or a nil, as an MGET of short counters answers. The
// reader sets `filled` once it has read a reply there; any other reply, a part of one that
// arrives split across reads included, is built as usual and leaves `filled` as it was.
struct RedisFlatArray {
    static constexpr std::size_t kMaxItems = 16;
    static constexpr std::size_t kMaxText = 32;
    static constexpr std::uint8_t kNil = 0xff;

    std::size_t expected = 0;
    bool filled = false;
    std::uint8_t sizes[kMaxItems];  // the bytes of each text, kNil for a nil; not cleared
    char texts[kMaxItems][kMaxText];

    bool is_nil(std::size_t i) const { return sizes[i] == kNil; }
    std::string_view text(std::size_t i) const { return {texts[i], sizes[i]}; }
};

class RedisReplyReader {
public:
    RedisReplyReader();
    ~RedisReplyReader();
    RedisReplyReader(const RedisReplyReader&) = delete;
    RedisReplyReader& operator=(const RedisReplyReader&) = delete;

    // False when the bytes pass a bound above; `error()` then says which. The reader is
    // unusable after a false.
    bool feed(const char* data, std::size_t size);
    const std::string& error() const { return error_; }
    // The next complete reply, nothing while the buffered bytes hold none, or a Protocol
    // error once the whole replies before bytes that are not RESP have been taken.
    RedisResult<std::optional<RedisReply>> next();
    // The whole replies `next()` would give, oldest first, to be moved from in its place;
    // `clear_ready()` then forgets them, and `next()` gives what follows them.
    std::span<RedisReply> ready();
    void clear_ready();
    // Asks `target` at the start of each multi-bulk reply where to read it in place: the
    // reply's place among those not yet taken (0 for the next `ready()` or `next()` gives) and
    // `context` go in, a room or null (built as usual) comes out. A reply read in a room
    // still takes its place among the ready ones, as a nil.
    using FlatTarget = RedisFlatArray* (*)(void* context, std::size_t place);
    void read_in_place(FlatTarget target, void* context);

private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
    std::string error_;
};

}  // namespace zarvex::net
