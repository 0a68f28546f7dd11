/*
 * Maps the prompt-template records to and from TOML and JSON. The plain records are described by
 * static field tables, while the activation scope has a hand-written codec because its tag decides
 * which fields exist. Both readers follow the same path: read the tag, build an empty scope of
 * that variant, get pointers to its strings from `fields_of`, fill them, and move the scope into
 * `out` only when everything has succeeded. They accept an object keyed by field name or an array
 * with the tag first; the writers produce only the keyed form.
 */
#include "core/config/template_records.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/config/held_value.hpp"

namespace zarvex::core::config {

const RecordDesc<TemplateVariable>& TemplateVariable::describe() {
    using R = TemplateVariable;
    // Inside this class the plain name `required` means the bool member, so the option on `name`
    // has to be written `config::required`. The table is built on the first call and lives until
    // the program ends, so callers may keep the reference.
    static const RecordDesc<R> d{"TemplateVariable",
                                 {
                                     field<&R::name, void, config::required>("name"),
                                     field<&R::required>("required"),
                                     field<&R::default_value, void, omit_none>("default"),
                                 }};
    return d;
}

const RecordDesc<Decorator>& Decorator::describe() {
    using R = Decorator;
    // No member here is called `required`, so the option needs no qualification. `role` and
    // `position` carry no option; their member defaults are System and Prepend.
    static const RecordDesc<R> d{"Decorator",
                                 {
                                     field<&R::role>("role"),
                                     field<&R::position>("position"),
                                     field<&R::content, void, required>("content"),
                                 }};
    return d;
}

// --- activation scopes -----------------------------------------------------------------

namespace {

using Scope = PromptTemplateActivationScope;
constexpr std::string_view kScopeExpecting = "internally tagged enum PromptTemplateActivationScope";
constexpr std::string_view kTagExpecting = "variant identifier";
// Indexed by the numeric value of `ScopeTag`, so the entries must stay in enum order, and a new
// tag needs its own entry. The element counts in the texts have to agree with the counts set in
// `fields_of`.
constexpr std::string_view kVariantText[] = {
    "struct variant PromptTemplateActivationScope::Org with 1 element",
    "struct variant PromptTemplateActivationScope::Project with 1 element",
    "struct variant PromptTemplateActivationScope::Route with 2 elements",
    "struct variant PromptTemplateActivationScope::VirtualKey with 1 element",
};

// `value` points into the scope handed to `fields_of`. It dangles once that scope is destroyed or
// its variant switches to another alternative.
struct ScopeField {
    std::string_view name;
    std::string* value;
};
// Two slots are enough for the largest variant, Route. Only the first `count` entries are
// meaningful; the slot after them keeps a null `value`.
struct ScopeFields {
    std::array<ScopeField, 2> items{};
    std::size_t count = 0;
};

// Selects the variant alternative for a tag with its strings empty. `Scope::tag()` casts the
// variant index back to `ScopeTag`, so the alternatives and the enumerators must be declared in
// the same order.
Scope scope_for(ScopeTag tag) {
    switch (tag) {
        case ScopeTag::Org: return {Scope::Org{}};
        case ScopeTag::Project: return {Scope::Project{}};
        case ScopeTag::Route: return {Scope::Route{}};
        case ScopeTag::VirtualKey: return {Scope::VirtualKey{}};
    }
    // Reached only for a number outside the enumerators; the result then holds the first
    // alternative, Org.
    return {};
}

// The fields of the scope's variant, in declaration order.
ScopeFields fields_of(Scope& s) {
    ScopeFields f;
    std::visit(
        [&](auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Scope::Route>) {
                f.items = {ScopeField{"project_id", &v.project_id}, ScopeField{"model", &v.model}};
                f.count = 2;
            } else {
                // Each alternative other than Route is expected to have a single string called
                // `id`; a new one of another shape does not compile until it gets its own branch.
                f.items[0] = ScopeField{"id", &v.id};
                f.count = 1;
            }
        },
        s.value);
    return f;
}

// Casts const away to share the lookup above. Callers of this overload must only read through the
// pointers, since the scope itself may be a const object.
ScopeFields fields_of(const Scope& s) { return fields_of(const_cast<Scope&>(s)); }

// `parse_enum_text` yields either the tag or a ready message. The error leaves here without a key;
// the table form adds "type" to it, the array form passes it on as it is.
TomlResult<ScopeTag> read_tag_toml(const TomlValue& v) {
    if (v.kind != TomlValue::Kind::String) return toml_invalid_type(v, kTagExpecting);
    auto parsed = parse_enum_text<ScopeTag>(v.text);
    if (auto* msg = std::get_if<std::string>(&parsed)) return TomlReadError{*msg, {}};
    return std::get<ScopeTag>(parsed);
}

// The kind is peeked before reading, so a number or an object is reported as a wrong type with the
// tag's own expectation text.
Result<ScopeTag> read_tag_json(json::PullReader& r) {
    auto k = r.peek_kind();
    if (!k) return std::move(k).error();
    if (*k != json::ValueKind::String) return json_invalid_type(r, kTagExpecting);
    auto s = r.read_string();
    if (!s) return std::move(s).error();
    auto parsed = parse_enum_text<ScopeTag>(*s);
    if (auto* msg = std::get_if<std::string>(&parsed)) return r.error(*msg);
    return std::get<ScopeTag>(parsed);
}

}  // namespace

TomlStatus ActivationScopeCodec::read_toml(const TomlValue& v, Scope& out) {
    if (v.kind == TomlValue::Kind::Table) {
        // The tag is looked up before the loop over the members, so it may stand anywhere in the
        // table.
        const TomlValue* type = v.find("type");
        if (type == nullptr) return toml_fail(missing_field_text("type"));
        auto tag = read_tag_toml(*type);
        if (!tag) return std::move(tag).error().under("type", *type);
        Scope s = scope_for(*tag);
        // `f` points into `s`, so `s` must stay where it is until the last field has been read.
        const ScopeFields f = fields_of(s);
        // Values first, in key order, then the missing fields in declaration order.
        for (const auto& [key, fv] : v.table) {
            // A key that matches no field, "type" among them, passes through without effect;
            // `walk_toml` is what reports unknown keys.
            for (std::size_t i = 0; i < f.count; ++i) {
                if (f.items[i].name != key) continue;
                if (auto st = StringCodec::read_toml(fv, *f.items[i].value); !st)
                    return std::move(st).error().under(key, fv);
            }
        }
        // Checked after the values, so a route with a number as `model` and no `project_id` fails
        // on `model`.
        for (std::size_t i = 0; i < f.count; ++i)
            if (v.find(f.items[i].name) == nullptr) return toml_fail(missing_field_text(f.items[i].name));
        out = std::move(s);
        return {};
    }
    // Positional form: ["route", "p1", "m1"] sets `project_id` to "p1" and `model` to "m1".
    if (v.kind == TomlValue::Kind::Array) {
        if (v.array.empty()) return toml_fail(missing_field_text("type"));
        auto tag = read_tag_toml(v.array[0]);
        if (!tag) return std::move(tag).error();
        Scope s = scope_for(*tag);
        const ScopeFields f = fields_of(s);
        // The tag is not counted, and the empty array has already returned, so the subtraction
        // cannot wrap. ["route", "p1"] gives 1, fewer than the 2 needed; ["org", "a", "b"] gives
        // 2, more than the 1 allowed.
        const std::size_t given = v.array.size() - 1;
        if (given < f.count) return toml_fail(invalid_length_text(given, kVariantText[static_cast<std::size_t>(*tag)]));
        if (given > f.count) return toml_fail(invalid_length_text(given, "fewer elements in array"));
        for (std::size_t i = 0; i < f.count; ++i)
            if (auto st = StringCodec::read_toml(v.array[i + 1], *f.items[i].value); !st) return st;
        out = std::move(s);
        return {};
    }
    return toml_invalid_type(v, kScopeExpecting);
}

void ActivationScopeCodec::walk_toml(const TomlValue& v, KeyWalk& w) {
    // Without a table and a readable tag the set of known keys is undefined, so the walk ends
    // silently. `read_toml` reports those cases as errors.
    if (v.kind != TomlValue::Kind::Table) return;
    const TomlValue* type = v.find("type");
    if (type == nullptr) return;
    auto tag = read_tag_toml(*type);
    if (!tag) return;
    const Scope s = scope_for(*tag);
    const ScopeFields f = fields_of(s);
    // For a route the list becomes "type", "project_id", "model"; any other member is handed to
    // the walk together with this list.
    std::vector<std::string_view> known{"type"};
    for (std::size_t i = 0; i < f.count; ++i) known.push_back(f.items[i].name);
    for (const auto& member : v.table)
        if (std::find(known.begin(), known.end(), member.first) == known.end()) w.unknown(member, known);
}

Result<void> ActivationScopeCodec::read_json(json::PullReader& r, Scope& out) {
    auto k = r.peek_kind();
    if (!k) return std::move(k).error();
    if (*k == json::ValueKind::Object) {
        if (auto s = r.begin_object(); !s) return s;
        std::optional<ScopeTag> tag;
        // Members may come before "type", when the variant is still unknown, so their values are
        // kept until the object ends. A list of pairs also preserves repeated names, which the
        // duplicate check below depends on.
        std::vector<std::pair<std::string, json::Value>> held;
        while (true) {
            auto key = r.next_key();
            if (!key) return std::move(key).error();
            if (!*key) break;
            if (**key == "type") {
                if (tag) return r.key_error(duplicate_field_text("type"));
                auto t = read_tag_json(r);
                if (!t) return std::move(t).error();
                tag = *t;
                continue;
            }
            std::string name(**key);
            auto v = r.read_value();
            if (!v) return std::move(v).error();
            held.emplace_back(std::move(name), std::move(*v));
        }
        if (!tag) return r.error(missing_field_text("type"));
        Scope s = scope_for(*tag);
        const ScopeFields f = fields_of(s);
        // One flag per field of the variant. It serves both to reject a second member of the same
        // name and to find the missing ones; an empty string still counts as present.
        std::array<bool, 2> seen{};
        for (auto& [name, value] : held) {
            for (std::size_t i = 0; i < f.count; ++i) {
                if (f.items[i].name != name) continue;
                if (seen[i]) return r.error(duplicate_field_text(name));
                seen[i] = true;
                // The value has already been taken from the reader, so the string codec cannot
                // read it again; its expectation text is reused for the error.
                if (!value.is_string()) return r.error(invalid_type_text(held_value_found(value), StringCodec::expecting));
                *f.items[i].value = value.get<std::string>();
            }
        }
        for (std::size_t i = 0; i < f.count; ++i)
            if (!seen[i]) return r.error(missing_field_text(f.items[i].name));
        out = std::move(s);
        return {};
    }
    if (*k == json::ValueKind::Array) {
        if (auto s = r.begin_array(); !s) return s;
        auto first = r.next_element();
        if (!first) return std::move(first).error();
        if (!*first) return r.error(missing_field_text("type"));
        auto tag = read_tag_json(r);
        if (!tag) return std::move(tag).error();
        Scope s = scope_for(*tag);
        const ScopeFields f = fields_of(s);
        for (std::size_t i = 0; i < f.count; ++i) {
            auto more = r.next_element();
            if (!more) return std::move(more).error();
            // `i` is the number of fields read before the array ended: ["route", "p1"] reports
            // length 1.
            if (!*more) return r.error(invalid_length_text(i, kVariantText[static_cast<std::size_t>(*tag)]));
            if (auto st = StringCodec::read_json(r, *f.items[i].value); !st) return st;
        }
        // One more step after the last field tells a finished array from one with surplus
        // elements.
        auto more = r.next_element();
        if (!more) return std::move(more).error();
        if (*more) {
            // The surplus element is read through first, so a syntax error in it takes precedence
            // over the length error. Reading stops there, and the reported length is `f.count + 1`
            // however many elements follow.
            if (auto st = r.skip_value(); !st) return st;
            return r.error(invalid_length_text(f.count + 1, "fewer elements in array"));
        }
        out = std::move(s);
        return {};
    }
    return json_invalid_type(r, kScopeExpecting);
}

// Replaces whatever `out` held. The return value is true for every scope.
bool ActivationScopeCodec::to_value(const Scope& s, json::Value& out) {
    out = json::Value::object();
    out["type"] = std::string(EnumCodec<ScopeTag>::text(s.tag()));
    const ScopeFields f = fields_of(s);
    for (std::size_t i = 0; i < f.count; ++i) out[std::string(f.items[i].name)] = *f.items[i].value;
    return true;
}

// Writes the same members as `to_value`, but straight to the writer with "type" first, so a reader
// knows the variant before its fields arrive.
bool ActivationScopeCodec::write_text(json::TextWriter& w, const Scope& s) {
    w.begin_object();
    write_scope_tag_json(w, s.tag());
    const ScopeFields f = fields_of(s);
    for (std::size_t i = 0; i < f.count; ++i) {
        w.key(f.items[i].name);
        w.string(*f.items[i].value);
    }
    w.end_object();
    return true;
}

// Adds one member to an object that is already open; the caller begins and ends that object.
void write_scope_tag_json(json::TextWriter& w, ScopeTag tag) {
    w.key("type");
    w.string(EnumCodec<ScopeTag>::text(tag));
}

// --- templates -------------------------------------------------------------------------

const RecordDesc<PromptTemplate>& PromptTemplate::describe() {
    using R = PromptTemplate;
    // `id` and `version` are marked required, so the initial version 0 is only a placeholder until
    // a value is read. The range of `version` is not tested here.
    static const RecordDesc<R> d{"PromptTemplate",
                                 {
                                     field<&R::id, void, required>("id"),
                                     field<&R::version, void, required>("version"),
                                     field<&R::routes, void, omit_empty>("routes"),
                                     field<&R::scopes, void, omit_empty>("scopes"),
                                     field<&R::variables, void, omit_empty>("variables"),
                                     field<&R::decorators, void, omit_empty>("decorators"),
                                 }};
    return d;
}

const RecordDesc<PromptTemplatesConfig>& PromptTemplatesConfig::describe() {
    using R = PromptTemplatesConfig;
    static const RecordDesc<R> d{"PromptTemplatesConfig",
                                 {
                                     field<&R::enabled>("enabled"),
                                     field<&R::templates, void, omit_empty>("templates"),
                                 }};
    return d;
}
}  // namespace zarvex::core::config
