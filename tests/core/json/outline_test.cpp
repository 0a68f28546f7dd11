/*
 * Tests the document outline, which checks a JSON text and lists its top-level members without
 * building a value tree, by comparing it with the pull reader on the same text. Two helpers reduce
 * each side to the verdict "ok", "repeated" or "bad", and a third walks the member names for
 * comparison with the listed ones. Inputs range from hand-written edge cases through systematic
 * cuts and byte replacements to random damage. Fixed expectations stand beside the comparisons, so
 * that both sides being wrong in the same way is still noticed for the key cases.
 */
#include "core/json/outline.hpp"

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/text_damage.hpp"

namespace zarvex::core::json {
namespace {

// The nesting budget handed to both sides. They must get the same number, or a verdict could
// differ for depth alone.
constexpr std::size_t kDepth = 128;

// What a value tree makes of the text: "ok", "repeated" (refused only for a repeated
// name) or "bad".
std::string tree_verdict(std::string_view text, std::size_t depth) {
    // The strict pass refuses repeated names, and finish() makes text left after the value count
    // as a fault too.
    PullReader strict(text, depth);
    auto value = strict.read_value(true);
    if (value && strict.finish()) return "ok";
    // A fresh reader is needed because the strict one has already moved through part of the text.
    // The two passes differ only in the flag, so a text that fails the first and passes this one
    // has a repeated name as its sole fault. A text with a repeat and a syntax error, such as
    // {"a":1,"a":2,}, fails both and is "bad".
    PullReader lenient(text, depth);
    auto again = lenient.read_value(false);
    return again && lenient.finish() ? "repeated" : "bad";
}

std::string outline_verdict(std::string_view text, std::size_t depth) {
    auto outline = outline_document(text, depth);
    // Refusal is tested before the repeat flag, matching the order in which the tree verdict ranks
    // the two faults.
    if (!outline) return "bad";
    return outline->repeated_names ? "repeated" : "ok";
}

// The names of an object's top-level members in text order, repeats included, as a pull
// reader walks them.
std::vector<std::string> member_names_in_order(std::string_view doc, std::size_t depth) {
    std::vector<std::string> names;
    PullReader reader(doc, depth);
    if (!reader.begin_object()) {
        // Recorded without stopping the test, because googletest's fatal assertions cannot be used
        // in a function that returns a value.
        ADD_FAILURE() << "not an object: " << doc;
        return names;
    }
    // Two levels of result are unpacked here: the outer one is false when reading fails, the inner
    // one is empty at the end of the object. Either ends the walk, so a failed read gives a
    // shorter list and shows up in the caller's comparison.
    while (auto key = reader.next_key()) {
        if (!*key) break;
        names.emplace_back(**key);
        // The value has to be consumed before the next key can be read.
        if (!reader.skip_value(true)) {
            ADD_FAILURE() << "member value not skipped: " << doc;
            break;
        }
    }
    return names;
}

TEST(DocumentOutline, AcceptsAndRefusesWhatAValueTreeDoes) {
    std::string deep_ok(127, '[');
    deep_ok += std::string(127, ']');
    std::string too_deep(128, '[');
    too_deep += std::string(128, ']');
    std::string many = "{";
    // The text is left open with a trailing comma so that different endings can be attached: a
    // repeat of an early name, a new name given twice in a row, or one last unique name.
    for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    std::string many_repeated = many + "\"k3\":0}";
    std::string many_late_repeat = many + "\"longname_q\":0,\"longname_q\":1}";
    many += "\"last\":0}";
    // More names open at once than the tight outline keeps: the reader outlines them.
    std::string huge = "{";
    for (int i = 0; i < 1100; ++i) huge += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // The repeated name comes late among the 1100, so an implementation that tracked only the
    // earlier names would miss it.
    const std::string huge_repeated = huge + "\"k1050\":0}";
    huge += "\"last\":0}";
    // Objects nested `levels` deep around `inner`, each naming "a" once.
    const auto nested = [](int levels, const std::string& inner) {
        // For example, nested(2, "1") gives {"a":{"a":1}}. The same name at each level is no
        // repeat, since each belongs to a different object.
        std::string text;
        for (int i = 0; i < levels; ++i) text += "{\"a\":";
        return text + inner + std::string(static_cast<std::size_t>(levels), '}');
    };
    // Large objects one inside another: each keeps its own names.
    std::string members;
    // Ends with a comma, so whatever embeds it must add one more member, as the "x" and "in"
    // members below do.
    for (int i = 0; i < 20; ++i) members += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    const std::string large_in_large = "{" + members + "\"in\":{" + members + "\"x\":0},\"y\":0}";
    const std::string large_twice = "[{" + members + "\"x\":0},{" + members + "\"x\":0}]";
    // The second k3 comes after the inner object has closed, and the inner object has a k3 of its
    // own. Only the outer object's names, kept across the inner one, can show the repeat.
    const std::string large_repeats_after_inner = "{" + members + "\"in\":{" + members + "\"x\":0},\"k3\":0}";
    // Names of `count` lengths whose marks all differ (up to 64), then `last`.
    const auto lengths = [](int count, const std::string& last) {
        // lengths(3, "\"b\":1") gives {"a":0,"aa":0,"aaa":0,"b":1}. Passing a name of five a's as
        // the last member therefore repeats the fifth name whenever count is at least 5.
        std::string text = "{";
        for (int i = 1; i <= count; ++i) text += "\"" + std::string(static_cast<std::size_t>(i), 'a') + "\":0,";
        return text + last + "}";
    };
    const std::string cases[] = {
        "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\\n\"}],\"stream\":true}",
        "[1,2,{\"a\":null}]",
        "\"text\"",
        "  42  ",
        "{}",
        "{\"a\":1,\"a\":2}",
        "{\"a\":{\"b\":1,\"b\":2}}",
        "[{\"a\":1},{\"a\":2}]",
        "{\"a\":{\"a\":1},\"b\":[{\"a\":1,\"c\":{\"a\":2}}]}",
        "{\"a\":1,\"\\u0061\":2}",
        "{\"ab\":1,\"cb\":2}",
        "{\"ab\":1,\"cb\":2,\"ab\":3}",
        "{\"\":1,\"x\":{\"\":2},\"\":3}",
        "{\"\\u00e9\":1,\"\xc3\xa9\":2}",
        "{\"a\":1,\"a\":2,}",
        "{\"a\":1,\"a\":2} x",
        "{\"a\":1e400}",
        "{\"a\":-1e400}",
        "{\"a\":1e-400}",
        "{\"a\":tru}",
        "{\"a\":\"\xff\"}",
        "{\"a\":1",
        "",
        "{\"a\":\"\\ud83d\\ude00 \\u00e9 \\/\\b\\f\\r\\t\\\"\"}",
        "[\"\\ud83d\"]",
        "[\"\\ude00\"]",
        "[\"\\ud83d\\u0041\"]",
        "[\"\\x\"]",
        "[\"\\u12g4\"]",
        "[\"tab\there\"]",
        "[\"\xed\xa0\x80\"]",
        "[\"\xc0\xaf\"]",
        "[\"\xe2\x82\"]",
        "[-0,0.5,-12.25,1E2,1e+2,2e-3]",
        "[01]", "[-]", "[1.]", "[.5]", "[+1]", "[1e]",
        "42", "0", "07", "[0,10,0.0,0e1]", "{\"a\":0}", "[12345678901234567890,123456789012345678901]",
        "[nul", "[nulll]", "[fals]", "[falsey]", "[true,false,null]",
        "[" + std::string(309, '9') + "]",
        "[" + std::string(301, '1') + "]",
        "[0." + std::string(400, '0') + "1]",
        " \t\r\n{ \"a\" :\n[ true , false , null ] }\n",
        "[truex]", "[nul]", "{\"a\"}", "{\"a\":}", "{,}", "[,1]", "[1,,2]",
        deep_ok,
        too_deep,
        many,
        many_repeated,
        many_late_repeat,
        nested(62, "{\"a\":1,\"b\":2}"),
        nested(60, "{\"b\":1,\"b\":2}"),
        nested(70, "{\"b\":1,\"b\":2}"),
        nested(70, "[{\"a\":1},{\"a\":2}]"),
        large_in_large,
        large_repeats_after_inner,
        "{\"in\":{\"x\":0},\"x\":0}",
        // Small objects that name a member again after an inner object or array closed.
        "{\"a\":0,\"o\":{\"b\":1},\"a\":1}",
        "{\"a\":0,\"o\":[{\"b\":1},{\"c\":{}}],\"a\":1}",
        "[{\"a\":0,\"o\":{\"a\":1,\"p\":{\"b\":2}},\"b\":1,\"o\":2}]",
        large_twice,
        huge,
        huge_repeated,
        lengths(20, "\"aaaaa\":1"),
        lengths(15, "\"aaaaa\":1"),
        lengths(20, "\"b\":1"),
        lengths(70, "\"b\":1"),
        lengths(70, "\"b\":1,\"c\":{\"b\":1},\"b\":2"),
        lengths(70, "\"" + std::string(69, 'a') + "\":1"),
        // "xZ" shares the mark of "a" and names nothing twice; "yy" then repeats.
        lengths(20, "\"xZ\":0,\"yy\":0,\"yy\":1"),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        // This proves agreement only; the fixed verdicts after the loop pin the answer itself.
        EXPECT_EQ(outline_verdict(text, kDepth), tree_verdict(text, kDepth));
    }
    EXPECT_EQ(outline_verdict(many_repeated, kDepth), "repeated");
    EXPECT_EQ(outline_verdict(many, kDepth), "ok");
    EXPECT_EQ(outline_verdict(many_late_repeat, kDepth), "repeated");
    // This builds 63 nested objects, the next case 61 and the one after it 71, so the innermost
    // object lies on both sides of level 64.
    EXPECT_EQ(outline_verdict(nested(62, "{\"a\":1,\"b\":2}"), kDepth), "ok");
    EXPECT_EQ(outline_verdict(nested(60, "{\"b\":1,\"b\":2}"), kDepth), "repeated");
    EXPECT_EQ(outline_verdict(nested(70, "{\"b\":1,\"b\":2}"), kDepth), "repeated");
    EXPECT_EQ(outline_verdict(large_in_large, kDepth), "ok");
    // The two objects have identical names but are siblings, so names from the first must be
    // forgotten when it closes.
    EXPECT_EQ(outline_verdict(large_twice, kDepth), "ok");
    EXPECT_EQ(outline_verdict("{\"in\":{\"x\":0},\"x\":0}", kDepth), "ok");
    EXPECT_EQ(outline_verdict(large_repeats_after_inner, kDepth), "repeated");
    EXPECT_EQ(outline_verdict("{\"a\":0,\"o\":{\"b\":1},\"a\":1}", kDepth), "repeated");
    EXPECT_EQ(outline_verdict("[{\"a\":0,\"o\":{\"a\":1,\"p\":{\"b\":2}},\"b\":1,\"o\":2}]", kDepth), "repeated");
    EXPECT_EQ(outline_verdict(lengths(20, "\"aaaaa\":1"), kDepth), "repeated");
    EXPECT_EQ(outline_verdict(huge, kDepth), "ok");
    EXPECT_EQ(outline_verdict(huge_repeated, kDepth), "repeated");
    EXPECT_EQ(outline_verdict(lengths(15, "\"aaaaa\":1"), kDepth), "repeated");
    EXPECT_EQ(outline_verdict(lengths(70, "\"b\":1"), kDepth), "ok");
    EXPECT_EQ(outline_verdict(lengths(20, "\"xZ\":0,\"yy\":0,\"yy\":1"), kDepth), "repeated");
    EXPECT_EQ(outline_verdict(lengths(70, "\"b\":1,\"c\":{\"b\":1},\"b\":2"), kDepth), "repeated");
    EXPECT_EQ(outline_verdict("{\"a\":1,\"\\u0061\":2}", kDepth), "repeated");
    EXPECT_EQ(outline_verdict("[{\"a\":1},{\"a\":2}]", kDepth), "ok");
    EXPECT_EQ(outline_verdict("{\"ab\":1,\"cb\":2}", kDepth), "ok");
    EXPECT_EQ(outline_verdict("{\"ab\":1,\"cb\":2,\"ab\":3}", kDepth), "repeated");
    EXPECT_EQ(outline_verdict("{\"\":1,\"x\":{\"\":2},\"\":3}", kDepth), "repeated");
    // A smaller budget counts the same way.
    EXPECT_EQ(outline_verdict("[[[1]]]", 4), tree_verdict("[[[1]]]", 4));
    // Four containers around a scalar use up a budget of 4, while three fit. Objects and arrays
    // count alike: the next two cases swap the outer array for an object and give the same limit.
    EXPECT_EQ(outline_verdict("[[[[1]]]]", 4), "bad");
    EXPECT_EQ(outline_verdict("{\"a\":[[1]]}", 4), "ok");
    EXPECT_EQ(outline_verdict("{\"a\":[[[1]]]}", 4), "bad");
    // Every budget around each depth, whether the document or some member is an object.
    for (const char* doc : {"{}", "{\"a\":1}", "{\"a\":[1],\"b\":{\"c\":{}}}", "{\"a\":{\"b\":[[1]]}}", "[{\"a\":[{}]}]",
                            "{\"a\":1,\"b\":[{\"a\":1,\"a\":2}]}", "[[{\"a\":1,\"a\":2}]]", "1"}) {
        // Starts at a budget of zero, so even the bare scalar and the empty object are tried with
        // no depth to spend.
        for (std::size_t depth = 0; depth <= 6; ++depth) {
            SCOPED_TRACE(std::string(doc) + " at depth " + std::to_string(depth));
            EXPECT_EQ(outline_verdict(doc, depth), tree_verdict(doc, depth));
        }
    }
}

TEST(DocumentOutline, GivesTheTopLevelMembersAndWhereTheirValuesStart) {
    // Spaces around names and colons, escapes in a name and in a value, and a repeated name are
    // all in one text, so offsets cannot be right merely by counting compact bytes.
    const std::string text = "{ \"model\" : \"gpt\\u0031\", \"n\\u0061me\":[1],\"stream\":false,\"model\": \"last\"}";
    auto outline = outline_document(text, kDepth);
    ASSERT_TRUE(outline);
    EXPECT_EQ(outline->kind, ValueKind::Object);
    EXPECT_TRUE(outline->repeated_names);
    // Both "model" members are listed: a repeat sets the flag but does not merge entries.
    ASSERT_EQ(outline->members.size(), 4u);
    EXPECT_EQ(outline->members[1].name, "name");
    EXPECT_EQ(outline->members[1].kind, ValueKind::Array);
    EXPECT_EQ(outline->members[2].kind, ValueKind::Boolean);
    EXPECT_EQ(text.substr(outline->members[2].value_offset, 5), "false");

    // With a repeated name the lookup gives the last member, the one whose value is "last" and not
    // "gpt1".
    const auto* model = outline->find("model");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->kind, ValueKind::String);
    // The reader starts in the middle of the document and stops after one value. Calling finish()
    // here would fail, because the closing brace is still ahead.
    PullReader reader(std::string_view(text).substr(model->value_offset));
    EXPECT_EQ(reader.read_string().value(), "last");
    EXPECT_EQ(outline->find("missing"), nullptr);

    // Many members, listed in document order with where each value starts.
    std::string many = "{";
    // Multiplying by 7 makes the value differ from the number in the name for all but k0, so an
    // offset that pointed into the name would not match by luck.
    for (int i = 0; i < 40; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i * 7);
    many += "}";
    auto listed = outline_document(many, kDepth);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->members.size(), 40u);
    for (std::size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(listed->members[i].name, "k" + std::to_string(i));
        // One byte more than the value is compared, which also catches a value that runs on. For i
        // = 5 the slice is "35,", and for the last member it is "273}".
        EXPECT_EQ(many.substr(listed->members[i].value_offset, std::to_string(i * 7).size() + 1), std::to_string(i * 7) + (i < 39 ? "," : "}"));
    }

    // Nested members are not listed; a document that is not an object lists none.
    auto nested = outline_document("{\"a\":{\"b\":1}}", kDepth);
    ASSERT_TRUE(nested);
    ASSERT_EQ(nested->members.size(), 1u);
    EXPECT_EQ(nested->members[0].name, "a");
    auto array = outline_document("[{\"a\":1}]", kDepth);
    ASSERT_TRUE(array);
    EXPECT_EQ(array->kind, ValueKind::Array);
    EXPECT_TRUE(array->members.empty());
}

// Each listed member, in document order, against the reader: its name, its kind and the
// value read where the outline says it starts, the last of a name being the one the value
// tree keeps. Documents of every kind of member, compact and spaced, past the room of
// sixteen, with repeats, each read by the tight pass.
TEST(DocumentOutline, ListsEachMemberWithItsKindAndValueAsTheReaderReadsThem) {
    // Twenty members alternate between strings and one-element arrays, then m3, first an array,
    // returns as null. That gives 21 entries and a repeat whose kind changes.
    std::string many = "{";
    for (int i = 0; i < 20; ++i) many += "\"m" + std::to_string(i) + "\":" + (i % 2 ? "[" + std::to_string(i) + "]" : "\"v\"") + ",";
    many += "\"m3\":null}";
    const std::string docs[] = {
        "{\"model\":\"gpt-4o-mini\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}],\"temperature\":0.2,"
        "\"max_tokens\":256,\"user\":\"u\",\"stream\":false}",
        "{\"s\":\"x\",\"o\":{\"a\":{}},\"a\":[[],{}],\"t\":true,\"f\":false,\"n\":null,\"i\":-7,\"d\":1.25,\"e\":1e3,\"z\":0}",
        " { \"s\" : \"x\" ,\n\"o\":\t{ \"a\" : 1 } , \"n\" :null,\"d\": 0.5 } ",
        "{\"a\":1,\"b\":{\"a\":2},\"a\":\"last\"}",
        "{\"\":[1,{\"\":2}],\"x\":{}}",
        many,
    };
    for (const std::string& doc : docs) {
        SCOPED_TRACE(doc);
        auto outline = outline_document(doc, kDepth);
        ASSERT_TRUE(outline);
        PullReader reader(doc, kDepth);
        // Read leniently, because some of these documents repeat a name and a strict read would
        // leave no tree to compare with.
        auto tree = reader.read_value(false);
        ASSERT_TRUE(tree);
        EXPECT_EQ(outline->repeated_names, tree_verdict(doc, kDepth) == "repeated");
        std::vector<std::string> names;
        for (const auto& member : outline->members) {
            names.emplace_back(member.name);
            // The slice begins at the value and runs to the end of the document, so a wrong offset
            // shows as a wrong kind, a failed read or a different value.
            PullReader at(std::string_view(doc).substr(member.value_offset), kDepth);
            EXPECT_EQ(at.peek_kind().value(), member.kind) << member.name;
            auto value = at.read_value(false);
            ASSERT_TRUE(value) << member.name;
            // Compares addresses, so only the last member of a name passes. In
            // {"a":1,"b":{"a":2},"a":"last"} the first "a" reads as 1 while the tree holds "last".
            // That earlier entry still has its kind and readability checked above.
            if (outline->find(member.name) == &member) {
                EXPECT_EQ(*value, (*tree)[std::string(member.name)]) << member.name;
            }
        }
        // The loop above looks only at entries that exist; this finds members that were left out
        // or put in the wrong order.
        EXPECT_EQ(names, member_names_in_order(doc, kDepth));
    }
}

// An outline keeps its members, in place or past its room, through a copy and a move, and the
// one moved from is left empty.
TEST(DocumentOutline, KeepsItsMembersThroughACopyAndAMove) {
    // 16 and 17 lie on either side of the in-place room, 0 is the empty list, and 40 is well past
    // the limit.
    for (const int count : {0, 3, 16, 17, 40}) {
        std::string text = "{";
        for (int i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
        text += "}";
        SCOPED_TRACE(text);
        auto outline = outline_document(text, kDepth);
        ASSERT_TRUE(outline);
        const auto names = [](const DocumentOutline& o) {
            std::vector<std::string> out;
            for (const auto& member : o.members) out.emplace_back(member.name);
            return out;
        };
        std::vector<std::string> expected;
        for (int i = 0; i < count; ++i) expected.push_back("k" + std::to_string(i));
        ASSERT_EQ(names(*outline), expected);
        DocumentOutline copied = *outline;
        EXPECT_EQ(names(copied), expected);
        DocumentOutline moved = std::move(*outline);
        EXPECT_EQ(names(moved), expected);
        // Deliberately reads the moved-from object: being empty afterwards is part of what is
        // tested, not just being valid to destroy.
        EXPECT_TRUE(outline->members.empty());
        DocumentOutline assigned;
        assigned = std::move(moved);
        EXPECT_EQ(names(assigned), expected);
        // Copies over an outline that already holds members, whereas the move before it went into
        // an empty one. The old entries must be replaced, not added to.
        assigned = copied;
        EXPECT_EQ(names(assigned), expected);
        if (count > 0) {
            // The lookup must point into this object's own storage. A pointer or index structure
            // carried over from the source would give another address.
            EXPECT_EQ(assigned.find("k0"), &assigned.members[0]);
        }
    }
}

// Strings whose escapes, quotes, control bytes and multi-byte characters fall at every place
// around the scanners' 16- and 64-byte steps, as values, as names and inside skipped arrays:
// the outline gives the value tree's verdict on each.
TEST(DocumentOutline, AgreesWithTheReaderAcrossScanSteps) {
    // The two long runs of backslashes differ in parity. 70 form 35 escaped pairs and leave the
    // closing quote intact; 71 leave one over, which escapes that quote and so keeps the string
    // open.
    const std::string probes[] = {
        "\\\"", "\\\\\"", "\\\\", "\\\\\\", "\\", "\\n", "\\u00e9", "\\ud83d\\ude00", "\\ud83d",
        "\\u12", "\\x", "\"", "\"\"", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xc3", "\xe2\x82", "\xed\xa0\x80",
        "\xff", "\x01", "\x1f", "\x7f", "\n", std::string(70, '\\'), std::string(71, '\\'),
    };
    for (const std::string& probe : probes) {
        // Up to 140 bytes ahead moves the probe across two full 64-byte steps and into a third,
        // one byte at a time.
        for (std::size_t before = 0; before <= 140; ++before) {
            // The tail of 0 to 6 bytes changes with the offset, so the closing quote also shifts
            // in relation to the probe.
            const std::string text = std::string(before, 'a') + probe + std::string(before % 7, 'b');
            // In the second document the two names differ by the final x, so a valid probe gives
            // no repeat, and both names go through the scanner with the probe inside.
            const std::string docs[] = {
                "{\"k\":\"" + text + "\"}",
                "{\"" + text + "\":1,\"" + text + "x\":[\"" + text + "\"]}",
                "[{\"a\":[\"" + text + "\",\"" + text + "\"]},\"" + text + "\"]",
            };
            for (const std::string& doc : docs) {
                SCOPED_TRACE(doc);
                ASSERT_EQ(outline_verdict(doc, kDepth), tree_verdict(doc, kDepth));
            }
        }
    }
}

// Arrays of conversation turns ({"role":..,"content":..} and members after those), which the
// outline steps over by their bytes, in every near shape, cut short at every byte and with each byte replaced: the
// outline gives the value tree's verdict (a repeated name included) on each, and lists the
// members the tree keeps.
TEST(DocumentOutline, ReadsTurnsOfAConversationAsTheReaderDoes) {
    const std::string turn = "{\"role\":\"user\",\"content\":\"hi\"}";
    const std::string long_text(150, 'w');
    const std::string docs[] = {
        "{\"model\":\"m\",\"messages\":[" + turn + "],\"stream\":false}",
        "{\"messages\":[" + turn + "," + turn + "," + turn + "]}",
        "{\"messages\":[{\"role\":\"system\",\"content\":\"" + long_text + "\"},{\"role\":\"\",\"content\":\"\"}]}",
        "{\"messages\":[{\"role\":\"u\\\"x\",\"content\":\"\\u00e9 \\n \xc3\xa9 " + long_text + "\"}]}",
        "{\"messages\":[{\"role\":\"u\\x\",\"content\":\"c\"}]}",
        "{\"messages\":[{\"role\":\"u\",\"content\":\"\x01\"}]}",
        "{\"messages\":[{\"role\":\"u\",\"content\":\"\xff\"}]}",
        "{\"messages\":[{\"role\":\"\xc3\",\"content\":\"c\"}]}",
        // Near shapes: the walk reads them.
        "{\"messages\":[{\"role\": \"u\",\"content\":\"c\"}]}",
        "{\"messages\":[ " + turn + " , " + turn + " ]}",
        "{\"messages\":[" + turn + " ," + turn + "]}",
        "{\"messages\":[{\"content\":\"c\",\"role\":\"u\"}]}",
        "{\"messages\":[{\"role\":\"u\",\"content\":\"c\",\"name\":\"n\"}]}",
        "{\"messages\":[{\"role\":\"u\",\"content\":\"c\",\"content\":\"d\"}]}",
        "{\"messages\":[{\"role\":\"u\",\"content\":\"c\",\"role\":\"d\"}]}",
        "{\"messages\":[{\"role\":\"u\",\"role\":\"c\"}]}",
        "{\"messages\":[{\"role\":\"u\",\"content\":[{\"type\":\"text\",\"text\":\"x\",\"type\":\"y\"}]}]}",
        "{\"messages\":[{\"role\":\"u\",\"content\":null}]}",
        "{\"messages\":[{\"r\\u006fle\":\"u\",\"content\":\"c\"}]}",
        "{\"messages\":[{\"role\":\"u\"}]}",
        "{\"messages\":[1,\"x\"," + turn + ",[" + turn + "],{}," + turn + ",null]}",
        "{\"messages\":[" + turn + ",]}",
        "{\"messages\":[," + turn + "]}",
        "{\"messages\":[" + turn + turn + "]}",
        "{\"messages\":[" + turn + "}",
        "{\"messages\":[]}",
        "{\"messages\":[[" + turn + "]]}",
        "{\"a\":[" + turn + "],\"a\":1}",
        // Members after the content.
        "{\"messages\":[{\"role\":\"tool\",\"content\":\"" + long_text + "\",\"tool_call_id\":\"call_1\"}]}",
        "{\"messages\":[{\"role\":\"assistant\",\"content\":\"x\",\"tool_calls\":[{\"id\":\"a\",\"type\":\"function\","
        "\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}]}," + turn + "]}",
        "{\"messages\":[{\"role\":\"u\",\"content\":\"c\",\"n\":1,\"n\":2}]}",
        "{\"messages\":[{\"role\":\"u\",\"content\":\"c\",\"n\":1,\"m\":[0.5,true,null,{}],\"o\":{\"p\":-2}}]}",
        "{\"messages\":[{\"role\":\"u\",\"content\":\"c\",\"x\":{\"a\":1,\"a\":2}}]}",
        "{\"messages\":[{\"role\":\"u\",\"content\":\"c\",\"x\":[{\"a\":1},{\"a\":2}],\"y\":[[[[1]]]]}]}",
        "{\"messages\":[{\"role\":\"u\",\"content\":\"c\",\"\\u006e\":1,\"n\":2}]}",
        "{\"messages\":[{\"role\":\"u\",\"content\":\"c\",\"a\":1,\"b\":2,\"c\":3,\"d\":4,\"e\":5,\"f\":6,\"g\":7,"
        "\"h\":8,\"i\":9,\"a\":0}]}",
        "{\"messages\":[{\"role\":\"u\",\"content\":\"c\", \"n\":1},{\"role\":\"u\",\"content\":\"c\",\"n\" :1}]}",
        "{\"messages\":[{\"role\":\"u\",\"content\":\"c\",\"e\":1e400}]}",
    };
    // A fatal assertion in here leaves only this lambda. The loops below go on with the next
    // variant, so one fault may be reported many times.
    const auto check = [](const std::string& doc, std::size_t depth) {
        ASSERT_EQ(outline_verdict(doc, depth), tree_verdict(doc, depth));
        // A refused document has no outline or tree, so the dereferences below rely on this
        // return.
        if (tree_verdict(doc, depth) == "bad") return;
        auto outline = outline_document(doc, depth);
        PullReader reader(doc, depth);
        auto value = reader.read_value(false);
        if (!value->is_object()) return;
        std::vector<std::string> listed;
        for (const auto& member : outline->members) listed.emplace_back(member.name);
        ASSERT_EQ(listed, member_names_in_order(doc, depth));
    };
    // Holds the structural bytes, a quote, a backslash, a space, a plain letter, a control byte
    // and a UTF-8 lead byte that needs a continuation. Each can open, close or spoil a token at
    // the place where it lands.
    const std::string replacements = "\"\\{}[],: a\x01\xc3";
    for (const std::string& doc : docs) {
        SCOPED_TRACE(doc);
        check(doc, kDepth);
        // A plain turn sits inside three containers, the object, the array and its own object, so
        // these budgets run from refusing everything around it to admitting it.
        for (std::size_t depth = 0; depth <= 4; ++depth) check(doc, depth);
        // Starts from the empty text and stops one byte short of the whole, which was checked
        // above.
        for (std::size_t cut = 0; cut < doc.size(); ++cut) check(doc.substr(0, cut), kDepth);
        for (std::size_t at = 0; at < doc.size(); ++at) {
            for (const char c : replacements) {
                std::string changed = doc;
                changed[at] = c;
                check(changed, kDepth);
            }
        }
    }
    // Three turns use the same two names, yet each is its own object, so nothing is repeated.
    EXPECT_EQ(outline_verdict(docs[1], kDepth), "ok");
    EXPECT_EQ(outline_verdict("{\"messages\":[{\"role\":\"u\",\"content\":\"c\",\"content\":\"d\"}]}", kDepth), "repeated");
}

// Random damage to a request-like document: the outline, a skipped value and a value tree
// agree on every variant, and an accepted object lists the members the tree keeps.
TEST(DocumentOutline, AgreesWithTheReaderOnDamagedDocuments) {
    const std::string seed =
        "{\"model\":\"gpt\",\"messages\":[{\"role\":\"user\",\"content\":\"h\\u00e9 \\n\xc3\xa9\"}],"
        "\"temperature\":0.2,\"max_tokens\":-256,\"stop\":[\"a\",null,true,false,1e3],\"x\":{\"y\":{}}}";
    const std::string alphabet = "{}[]:,\"\\ntfrue0123456789.-+eE \xc3\xa9\x01u";
    // The fixed seed makes the generator's sequence the same on each run, so a failing round can
    // be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 20000; ++round) {
        const std::string text = test::damaged(seed, rng, alphabet);
        SCOPED_TRACE(text);
        const std::string tree = tree_verdict(text, kDepth);
        ASSERT_EQ(outline_verdict(text, kDepth), tree);
        PullReader skipper(text, kDepth);
        // finish() runs only if the value was skipped, and it turns trailing text into a failure
        // as the tree verdict does.
        const bool skipped = skipper.skip_value(true) && skipper.finish();
        // A repeated name does not make the skip fail: it must succeed for "repeated" as well as
        // for "ok".
        ASSERT_EQ(skipped, tree != "bad");
        if (tree == "bad") continue;
        auto outline = outline_document(text, kDepth);
        PullReader reader(text, kDepth);
        auto value = reader.read_value(false);
        if (!value->is_object()) continue;
        // Sets are used because the tree holds one entry per name while the outline may list a
        // name twice, and their order need not agree. Only which names are present is compared
        // here.
        std::set<std::string> listed;
        for (const auto& member : outline->members) listed.insert(std::string(member.name));
        std::set<std::string> kept;
        for (const auto& [name, v] : value->items()) kept.insert(name);
        ASSERT_EQ(listed, kept);
    }
}

}  // namespace
}  // namespace zarvex::core::json
