#pragma once
// Table-driven helpers: one case reads the same value through the TOML reader and the
// JSON snapshot reader and compares the record or the exact error text.

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/config/codec.hpp"

namespace zarvex::core::config::testing {

template <class T, class F>
T make(F f) {
    T t{};
    f(t);
    return t;
}

// Reads the value of key `v` of a TOML document; "ok" or the error's display text.
template <class T>
std::string read_toml_doc(std::string_view doc, T& out) {
    auto tree = parse_toml(doc);
    if (!tree) return "parse: " + tree.error().toml_error()->message;
    const TomlValue* v = tree->find("v");
    if (v == nullptr) return "no key v";
    auto r = read_toml<T>(*v);
    if (!r) return r.error().display();
    out = std::move(*r);
    return "ok";
}

template <class T>
std::string read_json_text(std::string_view text, T& out) {
    json::PullReader p(text);
    auto r = read_json<T>(p);
    if (!r) return r.error().message();
    if (auto f = p.finish(); !f) return f.error().message();
    out = std::move(*r);
    return "ok";
}

template <class T>
struct ReadCase {
    std::string_view toml;            // document defining `v`; empty: not run
    std::string_view json;            // JSON text of the value; empty: not run
    std::optional<T> record = {};     // expected record for the readers that succeed
    std::string_view toml_error = {}; // expected error texts; empty: success expected
    std::string_view json_error = {};
};

template <class T, std::size_t N>
void run_cases(const ReadCase<T> (&cases)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + " toml=" + std::string(c.toml) + " json=" + std::string(c.json));
        if (!c.toml.empty()) {
            T got{};
            const std::string outcome = read_toml_doc(c.toml, got);
            if (c.toml_error.empty()) {
                EXPECT_EQ(outcome, "ok");
                if (outcome == "ok" && c.record) {
                    EXPECT_TRUE(got == *c.record);
                }
            } else {
                EXPECT_EQ(outcome, c.toml_error);
            }
        }
        if (!c.json.empty()) {
            T got{};
            const std::string outcome = read_json_text(c.json, got);
            if (c.json_error.empty()) {
                EXPECT_EQ(outcome, "ok");
                if (outcome == "ok" && c.record) {
                    EXPECT_TRUE(got == *c.record);
                }
            } else {
                EXPECT_EQ(outcome, c.json_error);
            }
        }
    }
}

// TOML document -> record -> snapshot value text -> JSON reader: the same record. The
// management text reads back the same too when nothing in it is redacted.
template <class T>
void expect_round_trip(std::string_view doc, bool management_reads_back = true) {
    T from_toml{};
    ASSERT_EQ(read_toml_doc(doc, from_toml), "ok");
    auto value = to_value(from_toml);
    ASSERT_TRUE(value.ok());
    const std::string snapshot = json::to_text(*value);
    T from_snapshot{};
    ASSERT_EQ(read_json_text(snapshot, from_snapshot), "ok") << snapshot;
    EXPECT_TRUE(from_snapshot == from_toml) << snapshot;
    if (management_reads_back) {
        const std::string text = to_json_text(from_toml);
        T from_text{};
        ASSERT_EQ(read_json_text(text, from_text), "ok") << text;
        EXPECT_TRUE(from_text == from_toml) << text;
    }
}

// A record or list written under its member of the enclosing object, as the root record
// writes it, through the generic codec.
template <class T>
void member_to_value(std::string_view member, const T& x, json::Value& root) {
    json::Value v;
    (void)DefaultCodec<T>::type::to_value(x, v);
    root[std::string(member)] = std::move(v);
}

template <class T>
void write_member_json(std::string_view member, json::TextWriter& w, const T& x) {
    w.key(member);
    (void)DefaultCodec<T>::type::write_text(w, x);
}

}  // namespace zarvex::core::config::testing
