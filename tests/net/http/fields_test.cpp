// The header map against Beast's, whose behaviour it keeps: the same operations on both
// must leave the same fields and answer every lookup alike. Beast's map moves a repeated
// name next to its first occurrence, where this one keeps the order of arrival: the fields
// of one name come in the same order in both.

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>

#include "net/http/fields.hpp"
#include "net/http/quick_head.hpp"

namespace zarvex::net::http {
namespace {

namespace bhttp = boost::beast::http;

// Names that are standard (in any case), unknown, and one that only Beast's lookup of
// standard names mistakes for Content-Length.
const std::vector<std::string> kNames = {"Content-Type", "content-type", "CONTENT-TYPE", "Host", "x-request-id",
                                         "X-Request-Id", "x-zarvex-model", "Vary", "Content\rLength"};
const std::vector<std::string> kValues = {"", "a", " padded\t", "\t", " lead", "trail\t", "application/json",
                                          "v w", std::string(300, 'x')};

// The fields as "code|name|value", those of one name (in any case) together, in order.
template <class Map>
std::vector<std::string> by_name(const Map& map) {
    std::vector<std::string> lines = testing::field_lines(map);
    const auto key = [](const std::string& line) {
        std::string name = line.substr(0, line.find('|', line.find('|') + 1));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        return name.substr(name.find('|') + 1);
    };
    std::stable_sort(lines.begin(), lines.end(), [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
    return lines;
}

void expect_same(const bhttp::fields& beast, const Fields& ours) {
    ASSERT_EQ(by_name(ours), by_name(beast));
    for (const auto& name : kNames) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ours.count(name), beast.count(name));
        EXPECT_EQ(std::string(ours[name]), std::string(beast[name]));
        EXPECT_EQ(ours.find(name) == ours.end(), beast.find(name) == beast.end());
        const auto code = bhttp::string_to_field(name);
        if (code != bhttp::field::unknown) {
            EXPECT_EQ(ours.count(code), beast.count(code));
            EXPECT_EQ(std::string(ours[code]), std::string(beast[code]));
        }
    }
}

TEST(Fields, RandomOperationsMatchBeastsMap) {
    std::mt19937 rng(7);
    const auto pick = [&](const auto& v) -> const auto& { return v[rng() % v.size()]; };
    for (int round = 0; round < 200; ++round) {
        bhttp::fields beast;
        Fields ours;
        for (int step = 0; step < 40; ++step) {
            const std::string& name = pick(kNames);
            const std::string& value = pick(kValues);
            const auto code = bhttp::string_to_field(name);
            switch (rng() % 8) {
                case 0:
                case 1:
                    beast.insert(name, value);
                    ours.insert(name, value);
                    break;
                case 2:
                    beast.insert(code, name, value);
                    ours.insert(code, name, value);
                    break;
                case 3:
                    beast.set(name, value);
                    ours.set(name, value);
                    break;
                case 4:
                    if (code != bhttp::field::unknown) {
                        beast.set(code, value);
                        ours.set(code, value);
                    }
                    break;
                case 5:
                    EXPECT_EQ(ours.erase(name), beast.erase(name));
                    break;
                case 6:
                    if (beast.find(name) != beast.end()) {
                        beast.erase(beast.find(name));
                        ours.erase(ours.find(name));
                    }
                    break;
                case 7:
                    if (rng() % 4 == 0) {
                        beast.clear();
                        ours.clear();
                    }
                    break;
            }
            ASSERT_NO_FATAL_FAILURE(expect_same(beast, ours));
        }
        // Copies and moves keep every field.
        const Fields copy = ours;
        ASSERT_NO_FATAL_FAILURE(expect_same(beast, copy));
        Fields moved = std::move(ours);
        ASSERT_NO_FATAL_FAILURE(expect_same(beast, moved));
    }
}

// Names are compared several bytes at a time: every byte beside one that differs from it in
// bit 5 (its other case, for a letter) or in another bit, at every place of names from one
// byte to over two words long, is found, counted and erased as Beast's comparison has it.
TEST(Fields, ComparesNamesAsBeastDoesForEveryByteAnywhere) {
    for (std::size_t n = 1; n <= 17; ++n) {
        for (std::size_t at = 0; at < n; ++at) {
            for (int c = 0; c < 256; ++c) {
                for (int flip : {0x00, 0x20, 0x01, 0x80, 0xA0}) {
                    // The other bytes differ in case too.
                    std::string stored(n, 'k');
                    std::string asked(n, 'K');
                    stored[at] = static_cast<char>(c);
                    asked[at] = static_cast<char>(c ^ flip);
                    const bool same = boost::beast::iequals(stored, asked);
                    Fields f;
                    f.insert("x-other-field-name", "v");
                    f.insert(stored, "v");
                    ASSERT_EQ(f.find(asked) != f.end(), same) << n << " " << at << " " << c << " " << flip;
                    EXPECT_EQ(f.count(asked), same ? 1u : 0u);
                    EXPECT_EQ(f.erase(asked), same ? 1u : 0u);
                }
            }
        }
    }
    // A standard name looked up by its code, against a field filed by name.
    std::string name = "content-type";
    for (std::size_t at = 0; at < name.size(); ++at) {
        for (int c = 0; c < 256; ++c) {
            std::string stored = name;
            stored[at] = static_cast<char>(c);
            Fields f;
            f.insert(stored, "v");
            EXPECT_EQ(f.find(bhttp::field::content_type) != f.end(), boost::beast::iequals(stored, name)) << stored;
        }
    }
}

// Lookups skip a map that holds no name like the one asked for: whatever way the fields were
// filed (one by one or as the lines of a head, in one piece or not), and after a clear, an
// erase and a move, every lookup answers as a walk over the fields does.
TEST(Fields, LookupsAnswerAsAWalkOverTheFieldsDoes) {
    const std::vector<std::string> names = {"Host", "content-type", "X-Request-Id", "x-session-id", "a", "A",
                                            "retry-after", "Content-Length", "x"};
    const auto walk = [](const Fields& f, const std::string& name) {
        return static_cast<std::size_t>(std::count_if(f.begin(), f.end(), [&](const Fields::Field& field) {
            return boost::beast::iequals(field.name_string(), name);
        }));
    };
    const auto expect_walk = [&](const Fields& f) {
        for (const auto& name : names) {
            SCOPED_TRACE(name);
            EXPECT_EQ(f.count(name), walk(f, name));
            EXPECT_EQ(f.find(name) != f.end(), walk(f, name) > 0);
            const auto code = bhttp::string_to_field(name);
            if (code != bhttp::field::unknown) {
                EXPECT_EQ(f.count(code), walk(f, name));
            }
        }
        // A field is a code's, asked with the code alone or with its name too, when its
        // name is the code's.
        for (const auto& field : f) {
            for (const auto code : {bhttp::field::host, bhttp::field::content_length, bhttp::field::content_type,
                                    bhttp::field::date, bhttp::field::connection}) {
                SCOPED_TRACE(std::string(field.name_string()) + " as " + std::string(bhttp::to_string(code)));
                const bool named = boost::beast::iequals(field.name_string(), bhttp::to_string(code));
                EXPECT_EQ(field.is(code), named);
                EXPECT_EQ(field.is(code, bhttp::to_string(code)), named);
            }
        }
    };
    const std::string section = "Host: h\r\ncontent-type: t\r\nx: 1\r\n";
    const std::vector<Fields::Line> lines = {
        {section.data(), section.data() + 6, 4, 1, bhttp::field::host},
        {section.data() + 9, section.data() + 23, 12, 1, bhttp::field::unknown},
        {section.data() + 26, section.data() + 29, 1, 1, bhttp::field::unknown},
    };
    for (const bool whole : {true, false}) {
        Fields f;
        std::uint64_t bits = 0;
        for (const auto& l : lines) bits |= Fields::name_bit(l.name, l.name_len);
        f.insert_lines(lines.data(), lines.size(), bits,
                       whole ? boost::beast::string_view(section) : boost::beast::string_view());
        expect_walk(f);
        f.insert("X-Request-Id", "r");
        expect_walk(f);
        // Filed with their codes, and by name alone.
        f.insert(bhttp::field::date, "d");
        f.insert(bhttp::field::unknown, "x-own", "o");
        f.insert("CONNECTION", "close");
        f.insert("Content-Length", "1");
        expect_walk(f);
        EXPECT_EQ(f.erase("content-type"), 1u);
        expect_walk(f);
        Fields moved = std::move(f);
        expect_walk(moved);
        moved.clear();
        expect_walk(moved);
        moved.insert("a", "v");
        expect_walk(moved);
    }
}

// The run of a map's lines is either none or exactly its fields' lines one after another;
// there is one for fields filed in one piece or one by one into the same block, none once a
// field between others was erased or one was set again.
TEST(Fields, TheRunOfLinesIsTheFieldsLinesInOrder) {
    const auto joined = [](const Fields& f) {
        std::string out;
        for (const auto& field : f) out += std::string(field.line());
        return out;
    };
    const std::string section = "Host: h\r\ncontent-type: t\r\nx: 1\r\n";
    const std::vector<Fields::Line> lines = {
        {section.data(), section.data() + 6, 4, 1, bhttp::field::host},
        {section.data() + 9, section.data() + 23, 12, 1, bhttp::field::unknown},
        {section.data() + 26, section.data() + 29, 1, 1, bhttp::field::unknown},
    };
    struct Case {
        std::string name;
        std::function<void(Fields&)> fill;
        bool run;
    };
    const std::vector<Case> cases = {
        {"none", [](Fields&) {}, false},
        {"one", [](Fields& f) { f.insert("a", "1"); }, true},
        {"one by one", [](Fields& f) {
             f.insert(bhttp::field::content_type, "application/json");
             f.insert("x-zarvex-cache", " MISS ");
             f.insert("X-Request-Id", "r");
         }, true},
        {"a head in one piece, then one more", [&](Fields& f) {
             f.insert_lines(lines.data(), lines.size(), 0, boost::beast::string_view(section));
             f.insert("x-more", "m");
         }, true},
        {"a head line by line", [&](Fields& f) { f.insert_lines(lines.data(), lines.size(), 0, {}); }, true},
        {"the first erased", [](Fields& f) {
             f.insert("a", "1");
             f.insert("b", "2");
             f.erase("a");
         }, true},
        {"one between erased", [](Fields& f) {
             f.insert("a", "1");
             f.insert("b", "2");
             f.insert("c", "3");
             f.erase("b");
         }, false},
        {"the first set again", [](Fields& f) {  // its new line follows the one left
             f.insert("a", "1");
             f.insert("b", "2");
             f.set("a", "3");
         }, true},
        {"one between set again", [](Fields& f) {
             f.insert("a", "1");
             f.insert("b", "2");
             f.insert("c", "3");
             f.set("b", "4");
         }, false},
        {"past the first block", [](Fields& f) {
             for (int i = 0; i < 20; ++i) f.insert("x-filler-" + std::to_string(i), std::string(50, 'v'));
         }, false},
        {"cleared and filled again", [](Fields& f) {
             f.insert("a", "1");
             f.insert("b", "2");
             f.erase("a");
             f.clear();
             f.insert("c", "3");
             f.insert("d", "4");
         }, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Fields f;
        tc.fill(f);
        const auto run = f.contiguous_lines();
        EXPECT_EQ(!run.empty(), tc.run);
        if (!run.empty()) {
            EXPECT_EQ(std::string(run), joined(f));
        }
        // A copy files the fields one by one, into a block of its own while they fit one.
        const Fields copy = f;
        const auto copied = copy.contiguous_lines();
        EXPECT_EQ(!copied.empty(), !f.empty() && tc.name != "past the first block");
        if (!copied.empty()) {
            EXPECT_EQ(std::string(copied), joined(f));
        }
    }
}

TEST(Fields, ValuesStayValidAsTheMapGrowsAndMoves) {
    Fields f;
    f.insert(bhttp::field::content_type, "application/json");
    const auto first = f[bhttp::field::content_type];
    // Past the first block and the first array.
    for (int i = 0; i < 100; ++i) f.insert("x-filler-" + std::to_string(i), std::string(50, 'v'));
    Fields moved = std::move(f);
    EXPECT_EQ(std::string(first.data(), first.size()), "application/json");
    EXPECT_EQ(moved.size(), 101u);
    EXPECT_EQ(std::string(moved["x-filler-99"]), std::string(50, 'v'));
    // Each field is its own line, ready to be written out.
    EXPECT_EQ(std::string(moved.begin()->line()), "Content-Type: application/json\r\n");
    // Cleared, the storage serves the next head.
    moved.clear();
    EXPECT_TRUE(moved.empty());
    moved.insert("Host", "h");
    EXPECT_EQ(std::string(moved[bhttp::field::host]), "h");
    EXPECT_EQ(moved.begin()->name(), bhttp::field::host);
}

TEST(Fields, RefusesWhatBeastsMapRefuses) {
    Fields f;
    EXPECT_THROW(f.insert("x-big", std::string(65534, 'v')), std::length_error);
    EXPECT_THROW(f.insert(std::string(65534, 'n'), "v"), std::length_error);
    EXPECT_NO_THROW(f.insert("x-big", std::string(65533, 'v')));
    EXPECT_EQ(f.size(), 1u);
}

}  // namespace
}  // namespace zarvex::net::http
