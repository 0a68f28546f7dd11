#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "net/redis/redis_reply.hpp"

namespace zarvex::net {
namespace {

TEST(RedisCodec, EncodesBinarySafeBulkStrings) {
    std::string out;
    append_command(out, RedisCommand{"SETEX", "k", "60"}.arg(std::string_view("a\0\r\nb", 5)));
    append_command(out, RedisCommand("INCRBY", "n").arg(-3));
    using namespace std::string_literals;
    EXPECT_EQ(out, "*4\r\n$5\r\nSETEX\r\n$1\r\nk\r\n$2\r\n60\r\n$5\r\na\0\r\nb\r\n"
                   "*3\r\n$6\r\nINCRBY\r\n$1\r\nn\r\n$2\r\n-3\r\n"s);
}

TEST(RedisCodec, CommandsGrowArgumentByArgument) {
    // Empty, binary and long arguments, added one by one past every size the command first
    // makes room for (none asked, or room for a few short ones), come out on the wire and
    // read back exactly as given.
    for (RedisCommand command : {RedisCommand("MGET"), RedisCommand::with_room("MGET", 3, 10)}) {
        std::vector<std::string> given{"MGET"};
        std::string expected_wire = "$4\r\nMGET\r\n";
        for (std::size_t i = 0; i < 40; ++i) {
            std::string a(i * 37 % 300, static_cast<char>('a' + i % 26));
            if (i % 5 == 0) a = std::string("\r\n\0", 3) + a;
            if (i == 7) a.clear();
            command.arg(a);
            given.push_back(a);
            expected_wire += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
        }
        EXPECT_EQ(command.size(), given.size());
        EXPECT_EQ(command.args(), given);
        EXPECT_EQ(command.name(), "MGET");
        std::string out = "x";
        append_command(out, command);
        EXPECT_EQ(out, "x*41\r\n" + expected_wire);
        const RedisCommand copy = command;
        EXPECT_EQ(copy.wire(), command.wire());
        RedisCommand moved = std::move(command);
        EXPECT_EQ(moved.wire(), copy.wire());
        EXPECT_EQ(command.size(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from command is empty
        EXPECT_TRUE(command.wire().empty());
    }
}

// Arguments kept in their wire form and appended as they are make the command that adding
// them one by one makes, in any grouping, past the room the command first made.
TEST(RedisCodec, ArgumentsAppendedInWireFormMatchArgumentsAdded) {
    const std::vector<std::string> args = {"", std::string("a\0\r\nb", 5), "k", std::string(9, 'n'),
                                           std::string(10, 't'), std::string(150, 'x'), std::string(99, 'y')};
    for (std::size_t group = 1; group <= args.size(); ++group) {
        RedisCommand added = RedisCommand::with_room("MGET", 1, 4);
        RedisCommand appended = RedisCommand::with_room("MGET", 1, 4);
        for (std::size_t i = 0; i < args.size(); i += group) {
            std::string wire;
            std::size_t count = 0;
            for (std::size_t j = i; j < std::min(args.size(), i + group); ++j, ++count) {
                added.arg(args[j]);
                append_arg(wire, args[j]);
            }
            appended.args_wire(wire, count);
        }
        EXPECT_EQ(appended.size(), added.size()) << group;
        EXPECT_EQ(appended.wire(), added.wire()) << group;
        EXPECT_EQ(appended.args(), added.args()) << group;
    }
}

// A command written from its arguments is the command built from them, whatever their
// number and sizes (empty, binary, one, two and three digits long).
TEST(RedisCodec, CommandsWrittenFromTheirArgumentsMatchBuiltCommands) {
    const std::string binary("a\0\r\nb", 5);
    const std::string long_arg(150, 'x');
    const std::string longer(1234, 'y');
    const std::vector<std::vector<std::string_view>> cases = {
        {"PING"},
        {"GET", ""},
        {"INCRBYFLOAT", "zarvex:budget:org:acme:2026-12", "0.0125"},
        {"SET", binary, long_arg},
        {"RPUSH", "k", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", longer},
    };
    for (const auto& args : cases) {
        RedisCommand built(args.front());
        for (std::size_t i = 1; i < args.size(); ++i) built.arg(args[i]);
        std::string want = "x";
        append_command(want, built);
        std::string got = "x";
        switch (args.size()) {
            case 1: append_command(got, {args[0]}); break;
            case 2: append_command(got, {args[0], args[1]}); break;
            case 3: append_command(got, {args[0], args[1], args[2]}); break;
            case 4: append_command(got, {args[0], args[1], args[2], args[3]}); break;
            default:
                append_command(got, {args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8],
                                     args[9], args[10], args[11], args[12]});
        }
        EXPECT_EQ(got, want) << args.front();
    }
}

// Counts and sizes of every width (one and two digits are written digit by digit) are
// the decimal texts of what the command holds.
TEST(RedisCodec, CountsAndSizesOfEveryWidthComeOutInDecimal) {
    RedisCommand command("RPUSH");
    std::string expected_wire = "$5\r\nRPUSH\r\n";
    for (std::size_t n = 0; n < 1200; n += n < 130 ? 1 : 97) {
        const std::string a(n, 'v');
        command.arg(a);
        expected_wire += "$" + std::to_string(n) + "\r\n" + a + "\r\n";
        std::string out;
        append_command(out, command);
        ASSERT_EQ(out, "*" + std::to_string(command.size()) + "\r\n" + expected_wire) << n;
    }
}

// An argument written from its parts is the argument of the joined text, whatever the
// parts' sizes (none, short, one or two words, longer).
TEST(RedisCodec, JoinedArgumentsMatchTheirJoinedText) {
    const std::size_t sizes[] = {0, 1, 3, 7, 8, 12, 16, 17, 40};
    for (const std::size_t a : sizes) {
        for (const std::size_t b : sizes) {
            const std::string first(a, 'x');
            const std::string second = std::string(b, 'y') + (b > 0 ? "\r" : "");
            const std::string_view parts[] = {"zarvex:rl", first, second, ""};
            RedisCommand joined("MGET");
            joined.arg_joined(':', parts);
            RedisCommand plain("MGET");
            plain.arg("zarvex:rl:" + first + ":" + second + ":");
            EXPECT_EQ(joined.wire(), plain.wire()) << a << ", " << b;
            EXPECT_EQ(joined.size(), 2u);
        }
    }
}

TEST(RedisCodec, ReadsRepliesSplitAcrossReads) {
    std::string wire = "+OK\r\n:-42\r\n$-1\r\n*-1\r\n$5\r\nhe\r\nx\r\n-ERR bad\r\n*2\r\n*1\r\n:1\r\n$0\r\n\r\n"
                       "*0\r\n+a\nb\r\n:9223372036854775807\r\n";
    RedisReply deepest{std::string("x")};
    for (int i = 0; i < 7; ++i) {
        wire += "*1\r\n";
        deepest = RedisReply{RedisArray{std::move(deepest)}};
    }
    wire += "$1\r\nx\r\n";
    const std::vector<RedisReply> expected = {
        RedisReply{RedisStatus{"OK"}},
        RedisReply{std::int64_t{-42}},
        RedisReply{},
        RedisReply{},
        RedisReply{std::string("he\r\nx")},
        RedisReply{RedisErrorReply{"ERR bad"}},
        RedisReply{RedisArray{RedisReply{RedisArray{RedisReply{std::int64_t{1}}}}, RedisReply{std::string()}}},
        RedisReply{RedisArray{}},
        RedisReply{RedisStatus{"a\nb"}},
        RedisReply{std::int64_t{9223372036854775807}},
        deepest,
    };
    for (std::size_t chunk : {wire.size(), std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(chunk);
        RedisReplyReader reader;
        std::vector<RedisReply> got;
        for (std::size_t pos = 0; pos < wire.size(); pos += chunk) {
            ASSERT_TRUE(reader.feed(wire.data() + pos, std::min(chunk, wire.size() - pos)));
            for (;;) {
                auto next = reader.next();
                ASSERT_TRUE(next.ok()) << next.error().message;
                if (!next.value()) break;
                got.push_back(std::move(*next.value()));
            }
        }
        EXPECT_EQ(got, expected);
    }
}

// The replies of `wire` fed in chunks of `chunk` bytes, taken with `next()` or, with
// `in_place`, moved from `ready()`; then what `next()` gives after them: none, or its error.
struct ReadBack {
    std::vector<RedisReply> replies;
    std::string after;
};
ReadBack read_back(const std::string& wire, std::size_t chunk, bool in_place) {
    RedisReplyReader reader;
    ReadBack out;
    for (std::size_t pos = 0; pos < wire.size(); pos += chunk) {
        if (!reader.feed(wire.data() + pos, std::min(chunk, wire.size() - pos))) {
            out.after = "bound: " + reader.error();
            return out;
        }
        if (in_place) {
            for (RedisReply& reply : reader.ready()) out.replies.push_back(std::move(reply));
            reader.clear_ready();
            continue;
        }
        for (auto next = reader.next(); next.ok() && next.value(); next = reader.next())
            out.replies.push_back(std::move(*next.value()));
    }
    auto rest = reader.next();
    if (!rest.ok()) out.after = rest.error().message;
    else if (rest.value()) out.after = "a reply left: " + rest.value()->describe();
    return out;
}

// Integers and lengths of every size are read as from_chars reads a strict decimal int64:
// short ones are added up in place, and the texts near and past the int64 range agree.
TEST(RedisCodec, IntegersOfEverySizeReadAsTheirDecimalValue) {
    std::vector<std::string> texts = {"0", "-0", "7", "-7", "007", "", "-", "+1", "--1", "1-", "12a", "1 ", " 1",
                                      "9223372036854775807", "-9223372036854775808", "9223372036854775808",
                                      "-9223372036854775809", "99999999999999999999", "0000000000000000000042"};
    std::string digits;
    for (int n = 1; n <= 21; ++n) {
        digits += static_cast<char>('0' + (n * 7) % 10);
        texts.push_back(digits);
        texts.push_back("-" + digits);
        texts.push_back(std::string(static_cast<std::size_t>(n), '9'));
        texts.push_back(digits + "/");  // the byte before '0'
        texts.push_back(digits + ":");  // the byte after '9'
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE("'" + text + "'");
        std::int64_t value = 0;
        const bool strict = !text.empty() && text.front() != '+';
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        const bool valid = strict && ec == std::errc() && end == text.data() + text.size();
        const ReadBack integer = read_back(":" + text + "\r\n", 64, true);
        if (valid) {
            ASSERT_EQ(integer.replies.size(), 1u) << integer.after;
            EXPECT_EQ(integer.replies[0], RedisReply{value});
        } else {
            EXPECT_TRUE(integer.replies.empty());
            EXPECT_EQ(integer.after, "redis protocol error: bad integer value");
        }
        // As a length: a nil, an empty list, or a bad length (a real one is longer than the input).
        const ReadBack length = read_back("*" + text + "\r\n", 64, true);
        if (valid && (value == -1 || value == 0)) {
            EXPECT_EQ(length.replies.size(), 1u);
        } else if (!valid || value < -1) {
            EXPECT_EQ(length.after, "redis protocol error: bad multi-bulk length");
        }
    }
}

// Lines of every length around the bytes looked at one by one end at their first CRLF, a
// lone CR or LF inside them or split across reads being text; replies taken in place are
// the ones `next()` gives.
TEST(RedisCodec, LinesOfEveryLengthEndAtTheirFirstCrLf) {
    std::string wire;
    std::vector<RedisReply> expected;
    for (std::size_t n = 0; n < 70; ++n) {
        std::string text(n, static_cast<char>('a' + n % 26));
        if (n >= 3) text[n / 3] = n % 2 ? '\n' : '\r';
        if (n >= 5) text[n - 2] = '\n';
        if (n % 7 == 1) text.back() = '\r';  // a CR just before the line's own CRLF
        wire += "+" + text + "\r\n";
        expected.emplace_back(std::in_place_type<RedisStatus>, RedisStatus{text});
        wire += "$" + std::to_string(n) + "\r\n" + std::string(n, '\n') + "\r\n";
        expected.emplace_back(std::in_place_type<std::string>, n, '\n');
    }
    wire += "*3\r\n:1\r\n$-1\r\n-ERR x\ry\r\n";
    expected.push_back(RedisReply{RedisArray{RedisReply{std::int64_t{1}}, RedisReply{}, RedisReply{RedisErrorReply{"ERR x\ry"}}}});
    for (std::size_t chunk : {wire.size(), std::size_t{1}, std::size_t{2}, std::size_t{23}, std::size_t{25}}) {
        for (bool in_place : {false, true}) {
            SCOPED_TRACE("chunks of " + std::to_string(chunk) + (in_place ? ", taken in place" : ""));
            const ReadBack got = read_back(wire, chunk, in_place);
            EXPECT_EQ(got.after, "");
            EXPECT_EQ(got.replies, expected);
        }
    }
}

TEST(RedisCodec, BytesThatAreNotRespFailAfterTheRepliesBeforeThem) {
    struct Case {
        std::string wire;
        std::string error;
    };
    const Case cases[] = {
        {"?what\r\n", "got '?' as reply type byte"},
        {"\x01\r\n", "got 0x01 as reply type byte"},
        {":12a\r\n", "bad integer value"},
        {":\r\n", "bad integer value"},
        {"$3\r\nabcd\r\n", "bulk string not followed by CRLF"},
        {"$-2\r\n", "bad bulk string length"},
        {"*x\r\n", "bad multi-bulk length"},
        {"*2\r\n:1\r\n$+1\r\nx\r\n", "bad bulk string length"},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t{1}, std::size_t{64}}) {
            SCOPED_TRACE(c.wire + " in chunks of " + std::to_string(chunk));
            const std::string wire = "+OK\r\n" + c.wire + "+late\r\n";
            RedisReplyReader reader;
            for (std::size_t pos = 0; pos < wire.size(); pos += chunk)
                ASSERT_TRUE(reader.feed(wire.data() + pos, std::min(chunk, wire.size() - pos)));
            auto first = reader.next();
            ASSERT_TRUE(first.ok() && first.value());
            EXPECT_EQ(*first.value(), RedisReply{RedisStatus{"OK"}});
            for (int i = 0; i < 2; ++i) {  // and nothing after them is read
                auto next = reader.next();
                ASSERT_FALSE(next.ok());
                EXPECT_EQ(next.error().kind, RedisError::Kind::Protocol);
                EXPECT_EQ(next.error().message, "redis protocol error: " + c.error);
            }
        }
    }
}

TEST(RedisCodec, HeadersPastTheBoundsFailBeforeAnythingIsAllocated) {
    struct Case {
        std::string wire;
        std::string error;
    };
    // Multi-bulk replies of 1000 elements side by side in one of 3000.
    std::string siblings = "*3000\r\n";
    for (int i = 0; i < 1100; ++i) {
        siblings += "*1000\r\n";
        for (int j = 0; j < 1000; ++j) siblings += ":1\r\n";
    }
    std::string deep;
    for (int i = 0; i < 8; ++i) deep += "*1\r\n";
    const Case cases[] = {
        // 12 bytes that would make the parser allocate 1.6 GB for the element table.
        {"*200000000\r\n", "multi-bulk reply of 200000000 elements is over the limit of 1048576"},
        {"*1048577\r\n", "multi-bulk reply of 1048577 elements is over the limit of 1048576"},
        // Small headers: the elements of one reply are counted together.
        {siblings, "multi-bulk reply of 1000 elements is over the limit of 1048576"},
        {deep, "multi-bulk reply nested deeper than 7 levels"},
        {"$536870913\r\n", "bulk string of 536870913 bytes is over the limit of 536870912"},
        {"*2\r\n:1\r\n$999999999999\r\n", "bulk string of 999999999999 bytes is over the limit of 536870912"},
        {"+" + std::string(1 << 20, 'x') + "x", "reply line longer than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {c.wire.size(), std::size_t{5}}) {
            SCOPED_TRACE(c.wire.substr(0, 20) + " in chunks of " + std::to_string(chunk));
            RedisReplyReader reader;
            bool ok = true;
            for (std::size_t pos = 0; pos < c.wire.size() && ok; pos += chunk)
                ok = reader.feed(c.wire.data() + pos, std::min(chunk, c.wire.size() - pos));
            EXPECT_FALSE(ok);
            EXPECT_EQ(reader.error(), c.error);
            EXPECT_FALSE(reader.feed("+OK\r\n", 5));  // the reader stays failed
        }
    }
}

TEST(RedisCodec, TheElementCountStartsAgainWithEachReply) {
    // Two replies of 600,000 elements each: over the bound together, each within it.
    RedisReplyReader reader;
    std::string reply = "*600000\r\n";
    for (int i = 0; i < 600000; ++i) reply += ":1\r\n";
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(reader.feed(reply.data(), reply.size())) << reader.error();
        auto next = reader.next();
        ASSERT_TRUE(next.ok());
        ASSERT_TRUE(next.value().has_value());
        EXPECT_EQ(std::get<RedisArray>(next.value()->value).size(), 600000u);
    }
    // A bulk string at the line bound is payload, not a line.
    const std::string big = "$2000000\r\n" + std::string(2000000, 'b') + "\r\n";
    ASSERT_TRUE(reader.feed(big.data(), big.size())) << reader.error();
    auto next = reader.next();
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(next.value().has_value());
    EXPECT_EQ(std::get<std::string>(next.value()->value).size(), 2000000u);
}

// A multi-bulk of bulk strings and nils that arrives whole, as an MGET answer does, is read
// in one pass; every other shape, and every part of one, goes the general way. Each wire is
// read whole, a byte at a time (which never holds a whole multi-bulk) and split in two at
// every byte: all agree with each other and with the reply written out.
TEST(RedisCodec, WholeListsOfTextsReadAsTheirPartsDo) {
    struct Case {
        std::string wire;
        std::string read;  // the replies described, then what follows them
    };
    std::string sixty_four = "*64\r\n", sixty_four_read = "[";
    for (int i = 0; i < 64; ++i) {
        sixty_four += "$2\r\n" + std::to_string(10 + i) + "\r\n";
        sixty_four_read += (i ? ", \"" : "\"") + std::to_string(10 + i) + "\"";
    }
    sixty_four_read += "]";
    const Case cases[] = {
        {"*3\r\n$2\r\n12\r\n$-1\r\n$0\r\n\r\n", R"(["12", (nil), ""])"},
        {"*1\r\n$-1\r\n", "[(nil)]"},
        {"*2\r\n$4\r\na\r\nb\r\n$3\r\n\r\n\n\r\n", R"(["a\r\nb", "\r\n\n"])"},
        {"*1\r\n$000003\r\nabc\r\n", R"(["abc"])"},
        {"*01\r\n$-01\r\n", "[(nil)]"},
        {"*1\r\n$999999\r\n" + std::string(999999, 'v') + "\r\n", "[\"" + std::string(999999, 'v') + "\"]"},
        {"*1\r\n$1000000\r\n" + std::string(1000000, 'w') + "\r\n", "[\"" + std::string(1000000, 'w') + "\"]"},
        {sixty_four, sixty_four_read},
        {"*65\r\n" + sixty_four.substr(5) + "$1\r\nx\r\n", sixty_four_read.substr(0, sixty_four_read.size() - 1) + ", \"x\"]"},
        {"*2\r\n$1\r\na\r\n:5\r\n", R"(["a", (integer) 5])"},
        {"*2\r\n-ERR no\r\n$1\r\na\r\n", R"([-ERR no, "a"])"},
        {"*2\r\n$1\r\na\r\n+OK\r\n", R"(["a", +OK])"},
        {"*2\r\n*1\r\n$1\r\na\r\n$-1\r\n", R"([["a"], (nil)])"},
        {"*1\r\n*-1\r\n", "[(nil)]"},
        {"*0\r\n", "[]"},
        {"*-1\r\n", "(nil)"},
        {"*2\r\n$1\r\nab\r\n", "redis protocol error: bulk string not followed by CRLF"},
        {"*2\r\n$1\r\na\r\n$+1\r\nb\r\n", "redis protocol error: bad bulk string length"},
        {"*1\r\n$-2\r\n", "redis protocol error: bad bulk string length"},
        {"*1\r\n$1\n\r\na\r\n", "redis protocol error: bad bulk string length"},
        {"*1\n$1\r\na\r\n", "redis protocol error: bad multi-bulk length"},
        {"*1\r\n$536870913\r\n", "bound: bulk string of 536870913 bytes is over the limit of 536870912"},
    };
    const auto read = [](const std::string& wire, std::size_t split, std::size_t chunk) {
        RedisReplyReader reader;
        std::string out;
        const auto take = [&](std::size_t from, std::size_t to) {
            for (std::size_t pos = from; pos < to; pos += chunk) {
                const bool fed = reader.feed(wire.data() + pos, std::min(chunk, to - pos));
                for (auto next = reader.next(); next.ok() && next.value(); next = reader.next())
                    out += next.value()->describe() + " ";
                if (!fed) {
                    out += "bound: " + reader.error();
                    return false;
                }
            }
            return true;
        };
        if (!take(0, split) || !take(split, wire.size())) return out;
        auto rest = reader.next();
        out += rest.ok() ? "end" : rest.error().message;
        return out;
    };
    for (const auto& c : cases) {
        // A reply before and after it: the list takes its own bytes, no more.
        const std::string wire = ":1\r\n" + c.wire + ":2\r\n";
        const bool broken = c.read.starts_with("redis protocol error") || c.read.starts_with("bound");
        SCOPED_TRACE(wire.substr(0, 40));
        const std::string whole = read(wire, 0, wire.size());
        EXPECT_EQ(whole, broken ? "(integer) 1 " + c.read : "(integer) 1 " + c.read + " (integer) 2 end");
        if (wire.size() > 1000) {  // the long ones are read whole and in halves only
            EXPECT_EQ(read(wire, wire.size() / 2, wire.size()), whole);
            continue;
        }
        EXPECT_EQ(read(wire, 0, 1), whole);
        for (std::size_t split = 1; split < wire.size(); ++split) EXPECT_EQ(read(wire, split, wire.size()), whole) << split;
    }
}

// A list read in a caller's room holds what the reply built from the same bytes holds, and
// every other reply is built as usual, in its place among the others. Each wire follows an
// integer and a list read in a room of its own and comes before an integer, so a read holds
// several replies; it is read whole, a byte at a time and split in two at every byte, each
// multi-bulk reply given its own room, and all agree with the reader given no rooms.
TEST(RedisCodec, ListsReadInARoomHoldWhatTheBuiltListHolds) {
    struct Case {
        std::string wire;
        std::size_t items;  // the room's expected count
        bool in_room;       // read in its room when it arrives whole
    };
    const std::string thirty_two(32, 't');
    std::string sixteen = "*16\r\n";
    for (int i = 0; i < 16; ++i) sixteen += i % 3 ? "$-1\r\n" : "$2\r\n" + std::to_string(10 + i) + "\r\n";
    const Case cases[] = {
        {"*3\r\n$2\r\n12\r\n$-1\r\n$0\r\n\r\n", 3, true},
        {"*1\r\n$-1\r\n", 1, true},
        {"*5\r\n$1\r\n7\r\n$4\r\n0.25\r\n$-1\r\n$-1\r\n$20\r\n18446744073709551616\r\n", 5, true},
        {"*2\r\n$4\r\na\r\nb\r\n$3\r\n\r\n\n\r\n", 2, true},
        {"*1\r\n$03\r\nabc\r\n", 1, true},
        {"*2\r\n$32\r\n" + thirty_two + "\r\n$5\r\n-1.5x\r\n", 2, true},
        {sixteen, 16, true},
        // Not of the room's shape: built.
        {"*1\r\n$33\r\n" + thirty_two + "u\r\n", 1, false},
        {"*1\r\n$003\r\nabc\r\n", 1, false},
        {"*01\r\n$1\r\na\r\n", 1, false},
        {"*2\r\n$1\r\na\r\n$-1\r\n", 3, false},
        {"*3\r\n$1\r\na\r\n$-1\r\n$0\r\n\r\n", 2, false},
        {"*17\r\n" + sixteen.substr(5) + "$1\r\nx\r\n", 17, false},
        {"*2\r\n$1\r\na\r\n:5\r\n", 2, false},
        {"*2\r\n-ERR no\r\n$1\r\na\r\n", 2, false},
        {"*2\r\n$1\r\na\r\n+OK\r\n", 2, false},
        {"*2\r\n*1\r\n$1\r\na\r\n$-1\r\n", 2, false},
        {"*1\r\n*-1\r\n", 1, false},
        {"*0\r\n", 0, false},
        {"*-1\r\n", 1, false},
        {"-ERR wrong number of arguments for 'mget' command\r\n", 1, false},
        {":5\r\n", 1, false},
        {"$1\r\n5\r\n", 1, false},
        // Not RESP: the same error after the same replies.
        {"*2\r\n$1\r\nab\r\n", 2, false},
        {"*2\r\n$1\r\na\r\n$+1\r\nb\r\n", 2, false},
        {"*1\r\n$-2\r\n", 1, false},
        {"*1\r\n$1\n\r\na\r\n", 1, false},
        {"*1\r\n$2\r\na\r\r\n", 1, true},
    };
    // The rooms of replies 1 and 2 (counted from the first fed), asked for by their place
    // among the replies not yet taken.
    struct Rooms {
        std::size_t taken = 0;
        RedisFlatArray room[4];
        std::size_t asked = 0;
        static RedisFlatArray* target(void* context, std::size_t place) {
            auto& self = *static_cast<Rooms*>(context);
            ++self.asked;
            const std::size_t reply = self.taken + place;
            return reply == 1 || reply == 2 ? &self.room[reply] : nullptr;
        }
    };
    struct Read {
        std::string text;
        std::size_t in_rooms = 0;
    };
    const auto read = [](const std::string& wire, std::size_t split, std::size_t chunk, std::size_t items,
                         bool rooms_given) {
        RedisReplyReader reader;
        Rooms rooms;
        rooms.room[1].expected = 1;
        rooms.room[2].expected = items;
        if (rooms_given) reader.read_in_place(&Rooms::target, &rooms);
        Read out;
        const auto take = [&](std::size_t from, std::size_t to) {
            for (std::size_t pos = from; pos < to; pos += chunk) {
                const bool fed = reader.feed(wire.data() + pos, std::min(chunk, to - pos));
                for (auto next = reader.next(); next.ok() && next.value(); next = reader.next()) {
                    const RedisFlatArray* room = rooms.taken < 4 ? &rooms.room[rooms.taken] : nullptr;
                    ++rooms.taken;
                    if (!room || !room->filled) {
                        out.text += next.value()->describe() + " ";
                        continue;
                    }
                    EXPECT_TRUE(next.value()->is_nil()) << "a reply read in a room takes its place as a nil";
                    RedisArray items;
                    for (std::size_t i = 0; i < room->expected; ++i)
                        items.push_back(room->is_nil(i) ? RedisReply{} : RedisReply{std::string(room->text(i))});
                    out.text += RedisReply{std::move(items)}.describe() + " ";
                    ++out.in_rooms;
                }
                if (!fed) {
                    out.text += "bound: " + reader.error();
                    return false;
                }
            }
            return true;
        };
        if (!take(0, split) || !take(split, wire.size())) return out;
        auto rest = reader.next();
        out.text += rest.ok() ? "end" : rest.error().message;
        if (!rooms_given) {
            EXPECT_EQ(rooms.asked, 0u);
        }
        return out;
    };
    for (const auto& c : cases) {
        const std::string wire = ":1\r\n*1\r\n$1\r\nz\r\n" + c.wire + ":2\r\n";
        SCOPED_TRACE(wire.substr(0, 48));
        const std::string built = read(wire, 0, wire.size(), c.items, false).text;
        const Read whole = read(wire, 0, wire.size(), c.items, true);
        EXPECT_EQ(whole.text, built);
        EXPECT_EQ(whole.in_rooms, c.in_room ? 2u : 1u) << "the lists read in their rooms";
        EXPECT_EQ(read(wire, 0, 1, c.items, true).text, built);
        for (std::size_t split = 1; split < wire.size(); ++split)
            EXPECT_EQ(read(wire, split, wire.size(), c.items, true).text, built) << split;
    }
}

}  // namespace
}  // namespace zarvex::net
