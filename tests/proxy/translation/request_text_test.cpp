// The text-to-text conversion of Anthropic Messages requests against the value-tree road it
// stands in for: wherever it answers, its bytes must be the tree's.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/json/writer.hpp"
#include "proxy/send/request_shaping.hpp"
#include "proxy/translation/request.hpp"

namespace zarvex::proxy::translation {
namespace {

// parse, convert, rewrite developer turns, replace the model, write: what the shaping step
// does with a Messages body for a chat upstream when no model defaults apply.
std::optional<std::string> by_tree(std::string_view text, std::optional<std::string_view> model, bool system_only) {
    auto parsed = parse_json(text);
    if (!parsed) return std::nullopt;
    ProtocolRoute route;
    route.client = WireProtocol::Messages;
    route.upstream = WireProtocol::Chat;
    route.role_profile = system_only ? core::config::RoleProfile::system_only : core::config::RoleProfile::openai;
    auto converted = translate_request_value(route, *parsed, CompatibilityConfig{});
    if (!converted) return std::nullopt;
    override_model(*parsed, model);
    return core::json::to_text(*parsed);
}

void expect_same(std::string_view text, std::optional<std::string_view> model, bool system_only, bool taken) {
    SCOPED_TRACE(std::string(text));
    const auto quick = anthropic_to_chat_request_text(text, model, system_only);
    EXPECT_EQ(quick.has_value(), taken);
    if (quick) {
        EXPECT_EQ(*quick, by_tree(text, model, system_only));
    }
}

TEST(AnthropicToChatText, UsualRequestsMatchTheTree) {
    const char* taken[] = {
        R"({"model":"claude","max_tokens":256,"system":"be brief","messages":[{"role":"user","content":"hi"}],"stream":true})",
        R"({"messages":[]})",
        R"({"messages":[{"content":"no role"}],"model":"m"})",
        R"({"messages":[{"role":7,"content":"role not a string"},{"role":"assistant","content":""}]})",
        // repeated names keep their last value, at the top, in a turn and in nested objects
        R"({"model":"a","model":"b","messages":[{"role":"user","content":"x","content":"y","role":"assistant"}]})",
        R"({"metadata":{"z":1,"a":{"y":[1,{"b":2,"a":3}],"x":null},"z":2},"messages":[]})",
        // escapes are decoded and written as the writer writes them
        R"({"system":"tab\tquote\"slash\/ \u00e9 \ud83d\ude00","messages":[{"role":"us\u0065r","content":"a\nb"}]})",
        // numbers take the writer's spelling
        R"({"temperature":0.20,"top_p":1.0,"max_tokens":256,"n":-0,"big":18446744073709551615,"neg":-12,"messages":[]})",
        R"({"x":12345678901234567890123,"messages":[]})",
        "\xEF\xBB\xBF {\n \"messages\" : [ { \"role\" : \"user\" , \"content\" : \"ws\" } ] , \"stream\" : false }\t",
        R"({"stop":"x","stop_sequences":["a","b"],"messages":[]})",
        R"({"stop":"kept","messages":[]})",
        R"({"messages":[{"role":"developer","content":"d"}]})",
        R"({"name":"\u00fcnicode \u00fc","messages":[],"a":true,"b":false,"c":[[],{},"s"]})",
        // top names alike in their first eight bytes, and names that start others
        R"({"max_tokens_b":1,"max_tokens":2,"max_tokensa":3,"max_toke":4,"max_tok":5,"messages":[],"m":6,"mz":7,"":8})",
        R"({"stream_options2":1,"stream_options1":2,"stream":true,"streamin":3,"stop_sequences":[],"stop_sequencez":4,"messages":[]})",
    };
    for (const char* text : taken) {
        for (const bool system_only : {false, true}) {
            expect_same(text, std::nullopt, system_only, true);
            expect_same(text, "gpt-4o-mini", system_only, true);
            expect_same(text, "b", system_only, true);
        }
    }
}

// Decimal fractions, those copied as they stand and those written from their value.
TEST(AnthropicToChatText, FractionsTakeTheWritersSpelling) {
    const char* wholes[] = {"0", "1", "7", "10", "99", "100", "4096", "123456", "999999", "1000000", "1234567"};
    const char* fractions[] = {"1", "2", "5", "9", "05", "25", "75", "99", "001", "002", "009", "0001", "00001",
                               "000001", "125", "333", "1234", "99999", "999999", "100001", "1234567", "20",
                               "50", "100", "0", "00"};
    for (const char* whole : wholes) {
        for (const char* fraction : fractions) {
            const std::string number = std::string(whole) + "." + fraction;
            const std::string text = R"({"temperature":)" + number + R"(,"top_p":-)" + number + R"(,"messages":[]})";
            expect_same(text, std::nullopt, false, true);
        }
    }
}

// Number tokens of every kind, as a top member and in a nested object, before a comma, a
// brace or a space: taken as the tree writes them, or left to the tree with it.
TEST(AnthropicToChatText, NumbersMatchTheTree) {
    const char* numbers[] = {"0", "7", "256", "1234567890123456789", "12345678901234567890", "0.2", "0.25",
                             "10.5", "0.001", "0.0001", "0.20", "1.0", "3.", "0.", "00", "012", "0.2e1", "2E3",
                             "1.5E-1", "-1", "-0.5", "+1", ".5", "1.2.3", "1234567.5", "0.1234567"};
    for (const char* number : numbers) {
        const std::string n = number;
        for (const std::string& text :
             {R"({"temperature":)" + n + R"(,"messages":[]})", R"({"messages":[],"max_tokens":)" + n + "}",
              R"({"metadata":{"b":)" + n + R"( ,"a":[)" + n + R"(]},"messages":[]})"}) {
            const auto tree = by_tree(text, std::nullopt, false);
            const auto quick = anthropic_to_chat_request_text(text, std::nullopt, false);
            if (quick) {
                EXPECT_EQ(*quick, tree) << text;
            }
            if (!tree) {
                EXPECT_FALSE(quick) << text;
            }
        }
    }
}

TEST(AnthropicToChatText, OtherShapesAreLeftToTheTree) {
    const char* left[] = {
        "", "[]", R"("text")", "{", R"({"messages":[]} x)", R"({"messages":[],})",
        R"({"model":"m"})",                                      // no turns
        R"({"messages":{}})",                                    // turns not a list
        R"({"system":["s"],"messages":[]})",                     // system blocks
        R"({"system":null,"messages":[]})",
        R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})",  // content blocks
        R"({"messages":[{"role":"user"}]})",
        R"({"messages":["odd"]})",
        R"({"tools":[],"messages":[]})", R"({"tool_choice":{"type":"any"},"messages":[]})",
        R"({"cache_control":{"enabled":true},"messages":[]})",
        R"({"mod\u0065l":"m","messages":[]})",                   // a name with an escape
        R"({"temperature":1e2,"messages":[]})",                  // an exponent
        R"({"messages":[{"role":"user","content":"bad \x01 byte"}]})",
        "{\"messages\":[{\"role\":\"user\",\"content\":\"\xC3\x28\"}]}",  // ill-formed UTF-8
    };
    for (const char* text : left) expect_same(text, "m", false, false);
    // Nesting at the tree's limit is taken; one level more is refused by both.
    const std::size_t limit = kMaxJsonDepth;
    auto nested = [](std::size_t levels) {
        return R"({"messages":[],"deep":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    expect_same(nested(limit - 1), std::nullopt, false, true);
    expect_same(nested(limit), std::nullopt, false, false);
    EXPECT_FALSE(by_tree(nested(limit), std::nullopt, false));
}

// Random bodies of the usual shape and of shapes near it: members in any order, repeated
// names, white space, escapes, numbers of every kind, nested values.
class BodyMaker {
public:
    explicit BodyMaker(unsigned seed) : rng_(seed) {}

    std::string body() {
        std::vector<std::string> members;
        members.push_back(member("messages", turns()));
        if (chance(3)) members.push_back(member("system", chance(8) ? value(1) : string()));
        const char* names[] = {"model", "max_tokens", "temperature", "stream", "metadata", "stop", "stop_sequences",
                               "top_p", "top_k", "zeta", "Alpha", "tools", "cache_control"};
        for (int i = pick(5); i > 0; --i) {
            const char* name = names[pick(sizeof names / sizeof *names)];
            if ((std::string_view(name) == "tools" || std::string_view(name) == "cache_control") && !chance(10)) continue;
            members.push_back(member(name, value(3)));
        }
        if (chance(6)) members.push_back(members[pick(members.size())]);  // a repeated name
        std::shuffle(members.begin(), members.end(), rng_);
        return object(members);
    }

private:
    bool chance(int in) { return std::uniform_int_distribution<int>(0, in - 1)(rng_) == 0; }
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    std::string ws() { return chance(4) ? std::string(" \n\t\r").substr(pick(4), 1) : std::string(); }

    std::string object(const std::vector<std::string>& members) {
        std::string out = "{" + ws();
        for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," + ws() : "") + members[i] + ws();
        return out + "}";
    }
    std::string member(std::string_view name, const std::string& v) {
        return "\"" + std::string(name) + "\"" + ws() + ":" + ws() + v;
    }

    std::string string() {
        const char* pieces[] = {"plain", " ", "\\n", "\\\"", "\\/", "\\u00e9", "\xC3\xA9", "\\ud83d\\ude00",
                                "\xF0\x9F\x98\x80", "\\\\", "\\t", "user", "assistant", "developer", "0"};
        std::string out = "\"";
        for (int i = pick(4); i > 0; --i) out += pieces[pick(sizeof pieces / sizeof *pieces)];
        return out + "\"";
    }
    std::string number() {
        const char* numbers[] = {"0", "-0", "7", "-12", "0.2", "0.20", "1.0", "-3.5", "256", "18446744073709551616",
                                 "9223372036854775807", "-9223372036854775809", "1e3", "2E-2", "0.1000000000000000055"};
        return numbers[pick(sizeof numbers / sizeof *numbers)];
    }
    std::string value(int depth) {
        switch (depth > 0 ? pick(7) : pick(4)) {
            case 0: return string();
            case 1: return number();
            case 2: return chance(2) ? "null" : chance(2) ? "true" : "false";
            case 3: return string();
            case 4: {
                std::string out = "[" + ws();
                for (int i = pick(3); i > 0; --i) out += value(depth - 1) + (i > 1 ? "," : "");
                return out + "]";
            }
            default: {
                std::vector<std::string> members;
                const char* names[] = {"b", "a", "type", "text", "B", "aa", ""};
                for (int i = pick(4); i > 0; --i) members.push_back(member(names[pick(7)], value(depth - 1)));
                return object(members);
            }
        }
    }
    std::string turns() {
        std::vector<std::string> items;
        for (int i = pick(4); i > 0; --i) {
            std::vector<std::string> members;
            if (!chance(6)) members.push_back(member("role", chance(5) ? value(1) : string()));
            if (!chance(10)) members.push_back(member("content", chance(8) ? value(2) : string()));
            if (chance(4)) members.push_back(member("cache_control", value(2)));
            if (chance(6) && !members.empty()) members.push_back(members[pick(members.size())]);
            std::shuffle(members.begin(), members.end(), rng_);
            items.push_back(object(members));
        }
        std::string out = "[" + ws();
        for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
        return out + "]";
    }

    std::mt19937 rng_;
};

// With the ask for a stream's usage, a streamed body gets "stream_options" where the tree
// puts it; one with a "stream_options" of its own is left to the tree.
TEST(AnthropicToChatText, TheAskForAStreamsUsageMatchesTheTree) {
    const char* bodies[] = {
        R"({"model":"claude","max_tokens":256,"messages":[{"role":"user","content":"hi"}],"stream":true,"temperature":1})",
        R"({"messages":[],"stream":false})",
        R"({"messages":[]})",
        R"({"stream":true,"messages":[],"stream":false})",
    };
    for (const char* text : bodies) {
        SCOPED_TRACE(text);
        auto tree = by_tree(text, std::nullopt, false);
        ASSERT_TRUE(tree);
        auto value = nlohmann::json::parse(*tree);
        if (value.value("stream", false)) value["stream_options"] = {{"include_usage", true}};
        EXPECT_EQ(anthropic_to_chat_request_text(text, std::nullopt, false, true), core::json::to_text(value));
    }
    EXPECT_EQ(anthropic_to_chat_request_text(R"({"messages":[],"stream":true,"stream_options":{}})", std::nullopt,
                                             false, true),
              std::nullopt);
}

// A body outlined first (its facts read from the outline, as the gateway reads them when the
// request comes in) is converted without looking for repeated names where the outline saw
// none: the bytes are still the tree's, for bodies with repeated names and without.
TEST(AnthropicToChatText, OutlinedBodiesMatchTheTree) {
    BodyMaker maker(20261228);
    const std::optional<std::string_view> models[] = {std::nullopt, "gpt-4o-mini", "b"};
    std::vector<std::string> bodies = {
        R"({"model":"a","model":"b","messages":[{"role":"user","content":"x","content":"y","role":"assistant"}]})",
        R"({"metadata":{"z":1,"a":{"y":[1,{"b":2,"a":3}],"x":null},"z":2},"messages":[]})",
        R"({"metadata":{"z":1,"a":{"y":[1,{"b":2,"a":3,"b":4}]}},"messages":[]})",
        R"({"messages":[{"role":"developer","content":"d"},{"role":"user","content":"e"},{"role":"","content":""}]})",
        R"({"model":"claude","max_tokens":256,"system":"be brief","messages":[{"role":"user","content":"hi"}],"stream":true})",
    };
    for (int i = 0; i < 1500; ++i) bodies.push_back(maker.body());
    int unique = 0, repeated = 0;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        const std::string& text = bodies[i];
        const ParsedBodyFacts facts = read_body_facts(text);
        const auto model = models[i % 3];
        const bool system_only = i % 2 == 1;
        const auto quick = anthropic_to_chat_request_text(text, model, system_only, false, facts.unique_names);
        if (!quick) continue;
        ++(facts.unique_names ? unique : repeated);
        ASSERT_EQ(*quick, by_tree(text, model, system_only)) << text;
    }
    // Both kinds of body are converted.
    EXPECT_GT(unique, 500);
    EXPECT_GT(repeated, 20);
}

TEST(AnthropicToChatText, RandomBodiesMatchTheTree) {
    BodyMaker maker(20261221);
    const std::optional<std::string_view> models[] = {std::nullopt, "gpt-4o-mini", "plain"};
    int answered = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string text = maker.body();
        const auto model = models[i % 3];
        const bool system_only = i % 2 == 1;
        const auto quick = anthropic_to_chat_request_text(text, model, system_only);
        if (!quick) continue;
        ++answered;
        ASSERT_EQ(*quick, by_tree(text, model, system_only)) << text;
    }
    // Most bodies are of the usual shape: the comparison must not be empty.
    EXPECT_GT(answered, 1000);
}

}  // namespace
}  // namespace zarvex::proxy::translation
