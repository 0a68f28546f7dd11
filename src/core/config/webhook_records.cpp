/*
 * Reads and writes the webhook's authentication setting, builds the header from it, and parses the
 * decision a webhook sends back. The setting is a table or object with one member whose key names
 * the scheme; WebhookAuthCodec picks the scheme by that key and hands the inner value to the
 * scheme's record codec. The record holds the name of an environment variable, and
 * webhook_auth_header looks up the value when a header is needed. Decisions come as an object or
 * an array, and both readers share read_action and set_field.
 */
#include "core/config/webhook_records.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "core/config/held_value.hpp"
#include "core/env.hpp"

namespace zarvex::core::config {
namespace {

// The order is part of the contract: to_value and write_text index this array with the variant's
// own index, and the readers switch on the position. Bearer must stay 0 and shared_secret 1 in all
// of these places.
constexpr std::array<std::string_view, 2> kAuthVariants{"bearer", "shared_secret"};
constexpr std::string_view kAuthExpecting = "enum WebhookAuth";
constexpr std::string_view kNoElements = "wanted exactly 1 element, found 0 elements";
constexpr std::string_view kManyElements = "wanted exactly 1 element, more than 1 element";

// Gives the position in kAuthVariants, or -1 for an unknown key, which the callers' default
// branches handle. The match is exact, so "Bearer" is not found.
int auth_variant(std::string_view key) {
    for (std::size_t i = 0; i < kAuthVariants.size(); ++i)
        if (kAuthVariants[i] == key) return static_cast<int>(i);
    return -1;
}

}  // namespace

const RecordDesc<WebhookBearerAuth>& WebhookBearerAuth::describe() {
    using R = WebhookBearerAuth;
    // Built once, on the first call, and kept for the life of the program, so the returned
    // reference stays valid.
    static const RecordDesc<R> d{"variant WebhookAuth::Bearer", {field<&R::token_env, void, required>("token_env")}};
    return d;
}
const RecordDesc<WebhookSharedSecretAuth>& WebhookSharedSecretAuth::describe() {
    using R = WebhookSharedSecretAuth;
    static const RecordDesc<R> d{"variant WebhookAuth::SharedSecret",
                                 {field<&R::secret_env, void, required>("secret_env")}};
    return d;
}

// With two alternatives, whatever is not bearer must be the shared secret, so std::get needs no
// test of its own.
const std::string& WebhookAuth::env_name() const {
    if (const auto* b = std::get_if<WebhookBearerAuth>(&value)) return b->token_env;
    return std::get<WebhookSharedSecretAuth>(value).secret_env;
}

// Accepts a table with exactly one member, such as bearer = { token_env = "NAME" }. The size is
// checked before the key, so a table with two members gets the element-count error even if one key
// is unknown. On failure out is left unchanged.
TomlStatus WebhookAuthCodec::read_toml(const TomlValue& v, WebhookAuth& out) {
    if (v.kind != TomlValue::Kind::Table) return toml_invalid_type(v, kAuthExpecting);
    if (v.table.empty()) return toml_fail(std::string(kNoElements));
    if (v.table.size() > 1) return toml_fail(std::string(kManyElements));
    const auto& [key, inner] = v.table.front();
    switch (auth_variant(key)) {
        case 0: {
            WebhookBearerAuth b;
            if (auto s = RecordCodec<WebhookBearerAuth>::read_toml(inner, b); !s) return std::move(s).error().under(key, inner);
            out.value = std::move(b);
            return {};
        }
        case 1: {
            WebhookSharedSecretAuth s;
            if (auto st = RecordCodec<WebhookSharedSecretAuth>::read_toml(inner, s); !st)
                return std::move(st).error().under(key, inner);
            out.value = std::move(s);
            return {};
        }
        default: return toml_fail(unknown_variant_text(key, kAuthVariants.data(), kAuthVariants.size()));
    }
}

// Shapes that read_toml refuses are passed over silently, because this function has no way to
// return an error. The local step stays alive until the inner record has been walked.
void WebhookAuthCodec::walk_toml(const TomlValue& v, KeyWalk& w) {
    if (v.kind != TomlValue::Kind::Table || v.table.size() != 1) return;
    const auto& [key, inner] = v.table.front();
    const auto step = w.member(key);
    switch (auth_variant(key)) {
        case 0: RecordCodec<WebhookBearerAuth>::walk_toml(inner, w); break;
        case 1: RecordCodec<WebhookSharedSecretAuth>::walk_toml(inner, w); break;
        default: break;
    }
}

// The reader is a stream, so members can't be counted up front as in read_toml. The first member
// is read in full and only then is a second one looked for. An unknown first key is therefore
// reported before a surplus member is noticed.
Result<void> WebhookAuthCodec::read_json(json::PullReader& r, WebhookAuth& out) {
    auto k = r.peek_kind();
    if (!k) return std::move(k).error();
    if (*k != json::ValueKind::Object) return json_invalid_type(r, kAuthExpecting);
    if (auto s = r.begin_object(); !s) return s;
    auto key = r.next_key();
    if (!key) return std::move(key).error();
    if (!*key) return r.error(kNoElements);
    WebhookAuth auth;
    switch (auth_variant(**key)) {
        case 0: {
            WebhookBearerAuth b;
            if (auto s = RecordCodec<WebhookBearerAuth>::read_json(r, b); !s) return s;
            auth.value = std::move(b);
            break;
        }
        case 1: {
            WebhookSharedSecretAuth s;
            if (auto st = RecordCodec<WebhookSharedSecretAuth>::read_json(r, s); !st) return st;
            auth.value = std::move(s);
            break;
        }
        default: return r.key_error(unknown_variant_text(**key, kAuthVariants.data(), kAuthVariants.size()));
    }
    // This call must find the end of the object. It also has to succeed before out is assigned, so
    // a surplus member leaves out untouched.
    auto end = r.next_key();
    if (!end) return std::move(end).error();
    if (*end) return r.key_error(kManyElements);
    out = std::move(auth);
    return {};
}

// The inner record is converted first, so a failure returns before out is replaced. A bearer
// setting becomes an object with the single key "bearer" around its record.
bool WebhookAuthCodec::to_value(const WebhookAuth& a, json::Value& out) {
    json::Value inner;
    if (const auto* b = std::get_if<WebhookBearerAuth>(&a.value)) {
        if (!RecordCodec<WebhookBearerAuth>::to_value(*b, inner)) return false;
    } else if (!RecordCodec<WebhookSharedSecretAuth>::to_value(std::get<WebhookSharedSecretAuth>(a.value), inner)) {
        return false;
    }
    out = json::Value::object();
    out[std::string(kAuthVariants[a.value.index()])] = std::move(inner);
    return true;
}

bool WebhookAuthCodec::write_text(json::TextWriter& w, const WebhookAuth& a) {
    w.begin_object();
    w.key(kAuthVariants[a.value.index()]);
    // The result is kept instead of returned at once, so the object is closed even when the inner
    // write fails.
    const bool ok = a.is_bearer()
                        ? RecordCodec<WebhookBearerAuth>::write_text(w, std::get<WebhookBearerAuth>(a.value))
                        : RecordCodec<WebhookSharedSecretAuth>::write_text(w, std::get<WebhookSharedSecretAuth>(a.value));
    w.end_object();
    return ok;
}

// None means either that the variable gave no value or that its value can't be used in a header;
// the caller can't tell the two apart. With the value abc, bearer gives "Bearer abc", while the
// shared secret is sent as it is under its own header name.
std::optional<AuthHeader> webhook_auth_header(const WebhookAuth& auth, const core::EnvLookup& env) {
    auto value = core::env_var(auth.env_name(), env);
    if (!value) return std::nullopt;
    // CR or LF would end the header line early, and NUL is not allowed in a header value. The
    // explicit length 3 is needed because the literal contains a NUL: without it the view would
    // stop there and only CR and LF would be searched for.
    if (value->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return std::nullopt;
    if (auth.is_bearer()) return AuthHeader{"Authorization", "Bearer " + *value};
    return AuthHeader{std::string(kGuardrailSecretHeader), std::move(*value)};
}

// Counts the first call plus the retries: 0 gives 1 and 3 gives 4. At the largest 32-bit value,
// adding 1 would wrap to 0 attempts, so that value is returned unchanged.
std::uint32_t webhook_call_attempts(std::uint32_t max_retries) {
    return max_retries == std::numeric_limits<std::uint32_t>::max() ? max_retries : max_retries + 1;
}

const RecordDesc<GuardrailWebhookConfig>& GuardrailWebhookConfig::describe() {
    using R = GuardrailWebhookConfig;
    static const RecordDesc<R> d{"GuardrailWebhookConfig",
                                 {
                                     field<&R::enabled>("enabled"),
                                     field<&R::url>("url"),
                                     field<&R::stage>("stage"),
                                     field<&R::timeout_ms>("timeout_ms"),
                                     field<&R::max_retries>("max_retries"),
                                     field<&R::failure_mode>("failure_mode"),
                                     field<&R::max_body_bytes>("max_body_bytes"),
                                     field<&R::auth, void, omit_none>("auth"),
                                 }};
    return d;
}
// --- decision --------------------------------------------------------------------------

namespace {

// The positions must match the values of WebhookDecision::Action: read_action casts an index to
// the enum, and kActionField and kVariantText are indexed by it. A new action needs an entry at
// the same place in all three.
constexpr std::array<std::string_view, 4> kActions{"allow", "block", "transform", "annotate"};
constexpr std::string_view kDecisionExpecting = "internally tagged enum WebhookDecision";
// The field of each alternative; Allow has none.
constexpr std::string_view kActionField[] = {"", "reason", "content", "annotations"};
constexpr std::string_view kVariantText[] = {"", "struct variant WebhookDecision::Block with 1 element",
                                             "struct variant WebhookDecision::Transform with 1 element",
                                             "struct variant WebhookDecision::Annotate with 1 element"};

// Both decision forms read the action here, so they accept the same exact names and give the same
// errors. "transform", for example, is found at index 2 and cast to the action with that value.
Result<WebhookDecision::Action> read_action(json::PullReader& r) {
    auto k = r.peek_kind();
    if (!k) return std::move(k).error();
    if (*k != json::ValueKind::String) return json_invalid_type(r, "variant identifier");
    auto s = r.read_string();
    if (!s) return std::move(s).error();
    for (std::size_t i = 0; i < kActions.size(); ++i)
        if (kActions[i] == *s) return static_cast<WebhookDecision::Action>(i);
    return r.error(unknown_variant_text(*s, kActions.data(), kActions.size()));
}

// Sets the alternative's field from a value; `reason` must be a string or null.
Result<void> set_field(json::PullReader& r, WebhookDecision& d, json::Value v) {
    // A null reason is the same as no reason, while content and annotations keep whatever JSON
    // value was given, null included. The reader is used only to build the error.
    switch (d.action) {
        case WebhookDecision::Action::Block:
            if (v.is_null()) {
                d.reason.reset();
            } else if (v.is_string()) {
                d.reason = v.get<std::string>();
            } else {
                return r.error(invalid_type_text(held_value_found(v), "a string"));
            }
            return {};
        case WebhookDecision::Action::Transform: d.content = std::move(v); return {};
        case WebhookDecision::Action::Annotate: d.annotations = std::move(v); return {};
        case WebhookDecision::Action::Allow: return {};
    }
    return {};
}

// Members may come in any order, so the field that matters is unknown until the action has been
// seen. The others are held until the object ends, as with {"content": 1, "action": "transform"}.
// Members that don't belong to the action are then ignored, even when repeated, but their values
// must still be readable JSON.
Result<void> read_decision_object(json::PullReader& r, WebhookDecision& out) {
    if (auto s = r.begin_object(); !s) return s;
    std::optional<WebhookDecision::Action> action;
    std::vector<std::pair<std::string, json::Value>> held;
    while (true) {
        auto key = r.next_key();
        if (!key) return std::move(key).error();
        if (!*key) break;
        if (**key == "action") {
            // Refused at the key, before the second value is read, so even an equal repeated
            // action is an error.
            if (action) return r.key_error(duplicate_field_text("action"));
            auto a = read_action(r);
            if (!a) return std::move(a).error();
            action = *a;
            continue;
        }
        std::string name(**key);
        auto v = r.read_value();
        if (!v) return std::move(v).error();
        held.emplace_back(std::move(name), std::move(*v));
    }
    if (!action) return r.error(missing_field_text("action"));
    WebhookDecision d;
    d.action = *action;
    const std::string_view field_name = kActionField[static_cast<std::size_t>(*action)];
    bool set = false;
    if (!field_name.empty()) {
        for (auto& [name, value] : held) {
            if (name != field_name) continue;
            // Checked before set_field, so a repeated field is an error and not a silent
            // overwrite. The flag records presence, not content: a null counts as given.
            if (set) return r.error(duplicate_field_text(field_name));
            set = true;
            if (auto s = set_field(r, d, std::move(value)); !s) return s;
        }
    }
    // Only transform insists on its field. A block without a reason and an annotate without
    // annotations are accepted, and so is a transform whose content is null.
    if (d.action == WebhookDecision::Action::Transform && !set) return r.error(missing_field_text("content"));
    out = std::move(d);
    return {};
}

// The positional form: the action comes first, then at most one value for its field, as in
// ["block", "text"]. Unlike the object form, it refuses surplus values instead of ignoring them.
Result<void> read_decision_array(json::PullReader& r, WebhookDecision& out) {
    if (auto s = r.begin_array(); !s) return s;
    auto first = r.next_element();
    if (!first) return std::move(first).error();
    if (!*first) return r.error(missing_field_text("action"));
    auto a = read_action(r);
    if (!a) return std::move(a).error();
    WebhookDecision d;
    d.action = *a;
    const auto index = static_cast<std::size_t>(*a);
    const std::size_t fields = d.action == WebhookDecision::Action::Allow ? 0 : 1;
    std::size_t given = 0;
    while (true) {
        auto more = r.next_element();
        if (!more) return std::move(more).error();
        if (!*more) break;
        // The reported length counts the action, the values taken and this surplus one: ["allow",
        // 1] gives 0 + 2 = 2, and ["block", "a", "b"] gives 1 + 2 = 3. Reading stops here, so
        // further elements are not counted.
        if (given == fields) {
            if (auto s = r.skip_value(); !s) return s;
            return r.error(invalid_length_text(given + 2, "fewer elements in array"));
        }
        auto v = r.read_value();
        if (!v) return std::move(v).error();
        if (auto s = set_field(r, d, std::move(*v)); !s) return s;
        ++given;
    }
    if (d.action == WebhookDecision::Action::Transform && given == 0)
        return r.error(invalid_length_text(0, kVariantText[index]));
    out = std::move(d);
    return {};
}

}  // namespace

// Looks at the kind without consuming it, so the chosen reader still starts at the opening
// bracket. Input after the decision is left to the caller.
Result<WebhookDecision> read_webhook_decision_json(json::PullReader& r) {
    auto k = r.peek_kind();
    if (!k) return std::move(k).error();
    WebhookDecision d;
    if (*k == json::ValueKind::Object) {
        if (auto s = read_decision_object(r, d); !s) return std::move(s).error();
    } else if (*k == json::ValueKind::Array) {
        if (auto s = read_decision_array(r, d); !s) return std::move(s).error();
    } else {
        return json_invalid_type(r, kDecisionExpecting);
    }
    return d;
}

Result<WebhookDecision> parse_webhook_decision(std::string_view body) {
    json::PullReader r(body);
    auto d = read_webhook_decision_json(r);
    if (!d) return d;
    // A complete decision is not enough: the reader must also finish without error on the rest of
    // the body, or the decision is dropped.
    if (auto f = r.finish(); !f) return std::move(f).error();
    return d;
}

}  // namespace zarvex::core::config
