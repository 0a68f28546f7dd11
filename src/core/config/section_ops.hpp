/*
 * Generates the small free functions that connect a configuration section, or a list of records,
 * to the generic TOML and JSON codecs. One macro of each pair belongs where the functions are
 * declared and its partner in a single source file, with the same type and name arguments. Reading
 * goes straight to the generic readers, while writing places the encoded record under a member
 * name, either in a JSON tree or in a text stream.
 */
#pragma once
// Declarations of the four operations of a section record and of a list of records,
// named after the record as the configuration readers and writers expect.

#include "core/config/codec.hpp"

// read_<snake>_toml, read_<snake>_json, <snake>_to_value (adds the member to the root
// object under construction), write_<snake>_json (appends the member name and the object).
#define ZARVEX_DECLARE_SECTION_OPS(Type, snake)                                     \
    TomlResult<Type> read_##snake##_toml(const TomlValue& v);                      \
    Result<Type> read_##snake##_json(json::PullReader& r);                         \
    void snake##_to_value(const Type& x, json::Value& root);                       \
    void write_##snake##_json(json::TextWriter& w, const Type& x);

// With the arguments RetryConfig, retry, "retry" this yields read_retry_toml, read_retry_json,
// retry_to_value and write_retry_json. The tree version fills a local value first and then moves
// it into root under member. The text version must emit the key before the object, as JSON text is
// written in order. The functions are not inline, so expanding this in two source files breaks the
// link. A line comment inside the body would swallow the rest of the macro, because the
// backslashes join the lines first.
#define ZARVEX_DEFINE_SECTION_OPS(Type, snake, member)                                         \
    TomlResult<Type> read_##snake##_toml(const TomlValue& v) { return read_toml<Type>(v); }   \
    Result<Type> read_##snake##_json(json::PullReader& r) { return read_json<Type>(r); }      \
    void snake##_to_value(const Type& x, json::Value& root) {                                 \
        json::Value v;                                                                        \
        (void)RecordCodec<Type>::to_value(x, v);                                              \
        root[member] = std::move(v);                                                          \
    }                                                                                         \
    void write_##snake##_json(json::TextWriter& w, const Type& x) {                           \
        w.key(member);                                                                        \
        (void)RecordCodec<Type>::write_text(w, x);                                            \
    }

// read_<plural>_toml, read_<plural>_json, <singular>_to_value, write_<singular>_json.
#define ZARVEX_DECLARE_LIST_OPS(Type, plural, singular)                                  \
    TomlResult<std::vector<Type>> read_##plural##_toml(const TomlValue& v);             \
    Result<std::vector<Type>> read_##plural##_json(json::PullReader& r);                \
    void singular##_to_value(const std::vector<Type>& x, json::Value& root);            \
    void write_##singular##_json(json::TextWriter& w, const std::vector<Type>& x);

// Readers take the plural name and writers the singular one: ModelRoute, routes, route, "routes"
// yields read_routes_json but write_route_json. The codec is looked up through DefaultCodec of the
// vector, since RecordCodec is used for a single record. The member is assigned without a test for
// an empty list, so its name is present in root either way.
#define ZARVEX_DEFINE_LIST_OPS(Type, plural, singular, member)                                         \
    TomlResult<std::vector<Type>> read_##plural##_toml(const TomlValue& v) {                          \
        return read_toml<std::vector<Type>>(v);                                                       \
    }                                                                                                 \
    Result<std::vector<Type>> read_##plural##_json(json::PullReader& r) {                             \
        return read_json<std::vector<Type>>(r);                                                       \
    }                                                                                                 \
    void singular##_to_value(const std::vector<Type>& x, json::Value& root) {                         \
        json::Value v;                                                                                \
        (void)DefaultCodec<std::vector<Type>>::type::to_value(x, v);                                  \
        root[member] = std::move(v);                                                                  \
    }                                                                                                 \
    void write_##singular##_json(json::TextWriter& w, const std::vector<Type>& x) {                   \
        w.key(member);                                                                                \
        (void)DefaultCodec<std::vector<Type>>::type::write_text(w, x);                                \
    }
