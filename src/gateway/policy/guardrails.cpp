/*
 * Applies regular-expression rules to the texts in a JSON body, rewriting matches or stopping at
 * the first block. The entry points for requests and replies choose by path which members to walk;
 * Scanner visits them and passes each string to apply_guardrail_rules, which runs the rules in set
 * order and leaves rewriting to redact_matches. One ScanState goes through a whole scan, so its
 * texts share the byte budget, the redaction count and the blocking rule. Values change in place,
 * and the outer functions turn the final state into counters, refusals or a new body.
 */
#include "gateway/policy/guardrails.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/json/writer.hpp"
#include "gateway/policy/json_body.hpp"

namespace zarvex::gateway::policy {

using core::json::Value;
using core::json::member;
using core::policy::CompiledGuardrailRule;
using core::policy::rule_on;
using core::config::GuardrailAction;

namespace {

// Plain ASCII ranges, so the locale has no say and a byte of a multi-byte character ends a name.
bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    // An empty reference is not a number.
    return !s.empty();
}

// Appends one capture group to `out`. A reference made only of digits is a group number, anything
// else is looked up among the pattern's named groups; an unknown name or number appends nothing.
void append_group(std::string& out, std::string_view ref, const re2::RE2& re, const re2::StringPiece* groups,
                  int group_count) {
    int index = -1;
    if (all_digits(ref)) {
        // Nine digits give at most 999999999, which fits a 32-bit int; the limit keeps the sum
        // below from overflowing.
        if (ref.size() > 9) return;  // no pattern has that many groups
        index = 0;
        for (char c : ref) index = index * 10 + (c - '0');
    } else {
        const auto& names = re.NamedCapturingGroups();
        auto it = names.find(std::string(ref));
        if (it == names.end()) return;
        index = it->second;
    }
    // RE2 gives a group that took no part in the match a null data pointer.
    if (index < 0 || index >= group_count || groups[index].data() == nullptr) return;
    out.append(groups[index].data(), groups[index].size());
}

// The byte after the UTF-8 character that starts at `pos`.
std::size_t next_char(std::string_view text, std::size_t pos) {
    // Skips continuation bytes (10xxxxxx), so a two-byte character at 0 gives 2. At the end of the
    // text the result is size + 1, which ends the loop in redact_matches.
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    return pos;
}

// Replaces every non-overlapping match (leftmost first); gives the number replaced.
std::uint64_t redact_matches(const CompiledGuardrailRule& rule, std::string_view text, std::string& out) {
    const re2::RE2& re = *rule.pattern;
    // One more than the capturing groups, because entry 0 holds the whole match.
    const int group_count = re.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> groups(static_cast<std::size_t>(group_count));
    std::uint64_t count = 0;
    std::size_t pos = 0;
    std::size_t copied = 0;
    // No match has ended yet; npos cannot equal a start, so an empty match at 0 still counts.
    std::size_t last_end = std::string_view::npos;
    const re2::StringPiece whole(text.data(), text.size());
    // The bound is inclusive so that an empty match at the very end is found. Pattern `x*` with
    // replacement `-` turns "axb" into "-a-b-": empty at 0, "x" at 1, the empty match at 2 skipped
    // as it touches the previous one, empty at 3.
    while (pos <= text.size()) {
        // The whole text is passed with a start position instead of a shortened view, so that
        // anchors and word boundaries are judged in the full text.
        if (!re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, groups.data(), group_count)) break;
        const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
        const std::size_t end = start + groups[0].size();
        if (start == end && start == last_end) {
            // An empty match right after the previous match is not a new match.
            pos = next_char(text, start);
            continue;
        }
        // `copied` marks how much of the text has been dealt with. A character stepped over after
        // an empty match is not lost, as it lies between `copied` and the next match.
        out.append(text.substr(copied, start - copied));
        append_replacement(out, rule.replacement, re, groups.data(), group_count);
        copied = end;
        last_end = end;
        ++count;
        // After an empty match the position must move on by one character, or the same place would
        // match forever.
        pos = start == end ? next_char(text, end) : end;
    }
    // Without a match `out` stays untouched, and the caller keeps its own text.
    if (count > 0) out.append(text.substr(copied));
    return count;
}

bool is_system_role(const Value& message) {
    const auto role = core::json::string_member(message, "role");
    return role && (*role == "system" || *role == "developer");
}

// The walk operations over one body; each stops at the first block (returns true then).
struct Scanner {
    const CompiledGuardrails& set;
    const RouteRuleMask& mask;
    GuardrailStage stage;
    // Shared by every text of the walk, so the order of visits decides which texts are charged to
    // the budget first.
    ScanState state;

    bool scan_text(Value& v, bool system) {
        if (!v.is_string()) return false;
        // The outcome owns its text, so assigning it to `v` is fine even though the rules read
        // from the string inside `v`.
        auto outcome = apply_guardrail_rules(set, v.get_ref<const std::string&>(), stage, system, state, mask);
        switch (outcome.kind) {
            case RuleOutcome::Kind::Unchanged: return false;
            case RuleOutcome::Kind::Changed: v = std::move(outcome.text); return false;
            // The blocked text keeps its value, but texts visited earlier may already be
            // rewritten.
            case RuleOutcome::Kind::Blocked: state.blocked_by = std::move(outcome.text); return true;
        }
        return false;
    }

    // Takes a plain string, or a list whose parts are strings or objects with a "text" member;
    // parts of other kinds are passed over.
    bool scan_content(Value& v, bool system) {
        if (v.is_string()) return scan_text(v, system);
        if (!v.is_array()) return false;
        for (auto& part : v) {
            if (part.is_string()) {
                if (scan_text(part, system)) return true;
            } else if (part.is_object()) {
                Value* text = member(part, "text");
                if (text != nullptr && scan_text(*text, system)) return true;
            }
        }
        return false;
    }

    bool scan_messages(Value& messages) {
        if (!messages.is_array()) return false;
        for (auto& message : messages) {
            if (!message.is_object()) continue;
            Value* content = member(message, "content");
            if (content != nullptr && scan_content(*content, is_system_role(message))) return true;
        }
        return false;
    }

    // The Responses "input": a text, or a list of items. A message item's content is a content
    // value (system content for the system and developer roles); an item with a "text"
    // member is scanned through it.
    bool scan_input(Value& input) {
        if (input.is_string()) return scan_text(input, false);
        if (!input.is_array()) return false;
        for (auto& item : input) {
            if (item.is_string()) {
                if (scan_text(item, false)) return true;
            } else if (item.is_object()) {
                if (Value* content = member(item, "content"); content != nullptr) {
                    if (scan_content(*content, is_system_role(item))) return true;
                } else if (Value* text = member(item, "text"); text != nullptr) {
                    if (scan_text(*text, false)) return true;
                }
            }
        }
        return false;
    }

    // Visits the string values at every depth of a value. The recursion is as deep as the nesting,
    // which parse_json_body limits for the bodies it reads.
    bool scan_json_strings(Value& v) {
        if (v.is_string()) return scan_text(v, false);
        if (v.is_array() || v.is_object()) {
            for (auto& element : v)
                if (scan_json_strings(element)) return true;
        }
        return false;
    }

    // Tool arguments are often JSON written inside a string. They are parsed first so that rules
    // see the decoded strings, and a replacement holding a quote is escaped again on writing
    // instead of breaking the JSON.
    bool scan_arguments(Value& v) {
        if (!v.is_string()) return scan_json_strings(v);
        auto parsed = parse_json_body(v.get_ref<const std::string&>());
        // Arguments that do not parse are scanned as ordinary text.
        if (!parsed) return scan_text(v, false);
        const auto before = state.redactions;
        if (scan_json_strings(*parsed)) return true;
        // Written back only when this call added redactions, so untouched arguments keep their
        // exact spelling and white space.
        if (state.redactions > before) v = core::json::to_text(*parsed);
        return false;
    }
};

// Follows member names downwards and gives null at the first one missing, so {"message",
// "content"} needs no check of "message" by the caller.
Value* at_path(Value& v, std::initializer_list<std::string_view> keys) {
    Value* cur = &v;
    for (auto k : keys) {
        cur = member(*cur, k);
        if (cur == nullptr) return nullptr;
    }
    return cur;
}

bool scan_output(Scanner& s, std::string_view path, Value& body) {
    if (path == "/v1/messages") {
        Value* content = member(body, "content");
        if (content == nullptr) return false;
        if (s.scan_content(*content, false)) return true;
        if (content->is_array()) {
            // A second pass, because scan_content reads only "text" members and a tool_use block
            // carries its data in "input". The texts of all blocks are thus charged before any
            // tool input.
            for (auto& block : *content) {
                if (!block.is_object() || core::json::string_member(block, "type") != std::string_view("tool_use")) continue;
                if (Value* input = member(block, "input"); input != nullptr && s.scan_json_strings(*input)) return true;
            }
        }
        return false;
    }
    if (path == "/v1/responses") {
        if (Value* output = member(body, "output"); output != nullptr && output->is_array()) {
            for (auto& item : *output) {
                if (!item.is_object()) continue;
                if (Value* content = member(item, "content"); content != nullptr && s.scan_content(*content, false))
                    return true;
                if (Value* args = member(item, "arguments"); args != nullptr && s.scan_arguments(*args)) return true;
            }
        }
        if (Value* text = member(body, "output_text"); text != nullptr && s.scan_content(*text, false)) return true;
        return false;
    }
    if (path == "/v1/chat/completions" || path == "/v1/completions") {
        Value* choices = member(body, "choices");
        if (choices == nullptr || !choices->is_array()) return false;
        for (auto& choice : *choices) {
            if (Value* content = at_path(choice, {"message", "content"}); content != nullptr && s.scan_content(*content, false))
                return true;
            if (Value* text = member(choice, "text"); text != nullptr && text->is_string() && s.scan_text(*text, false))
                return true;
            if (Value* calls = at_path(choice, {"message", "tool_calls"}); calls != nullptr && calls->is_array()) {
                for (auto& call : *calls)
                    if (Value* args = at_path(call, {"function", "arguments"}); args != nullptr && s.scan_arguments(*args))
                        return true;
            }
            if (Value* args = at_path(choice, {"message", "function_call", "arguments"});
                args != nullptr && s.scan_arguments(*args))
                return true;
        }
    }
    return false;
}

bool has_active_rule_of(const CompiledGuardrails& set, const RouteRuleMask& mask, GuardrailStage stage) {
    if (!set.enabled) return false;
    // The mask is asked by the rule's position in `set.rules`, so both must keep the same order.
    for (std::size_t i = 0; i < set.rules.size(); ++i)
        if (set.rules[i].stage == stage && rule_on(mask, i)) return true;
    return false;
}

}  // namespace

// For a match "42" of `(\d)(\d)`, the replacement `$2$$${1}x` gives "2$4x". The braces matter:
// `$1x` would be read as a group named "1x", and would insert nothing.
void append_replacement(std::string& out, std::string_view replacement, const re2::RE2& re,
                        const re2::StringPiece* groups, int group_count) {
    std::size_t i = 0;
    while (i < replacement.size()) {
        const char c = replacement[i];
        // A "$" in last place has nothing to refer to and is copied like any other character.
        if (c != '$' || i + 1 >= replacement.size()) {
            out.push_back(c);
            ++i;
            continue;
        }
        const char next = replacement[i + 1];
        if (next == '$') {
            out.push_back('$');
            i += 2;
        } else if (next == '{') {
            const auto close = replacement.find('}', i + 2);
            // An unclosed or empty brace yields only the "$"; the "{" and what follows are then
            // read as ordinary replacement text.
            if (close == std::string_view::npos || close == i + 2) {
                out.push_back('$');
                ++i;
                continue;
            }
            append_group(out, replacement.substr(i + 2, close - i - 2), re, groups, group_count);
            i = close + 1;
        } else if (is_name_byte(next)) {
            std::size_t end = i + 1;
            while (end < replacement.size() && is_name_byte(replacement[end])) ++end;
            append_group(out, replacement.substr(i + 1, end - i - 1), re, groups, group_count);
            i = end;
        } else {
            out.push_back('$');
            ++i;
        }
    }
}

RuleOutcome apply_guardrail_rules(const CompiledGuardrails& set, std::string_view text, GuardrailStage stage,
                                  bool system, ScanState& state, const RouteRuleMask& mask) {
    RuleOutcome outcome;
    if (!set.enabled || state.remaining == 0) return outcome;
    // With a budget of 10, texts of 6, 5 and 3 bytes go as follows: the first leaves 4, the second
    // does not fit and sets the rest to 0, and the third is not scanned either, though it would
    // have fitted.
    if (text.size() > state.remaining) {
        state.remaining = 0;
        return outcome;
    }
    // Charged once per text, however many rules read it.
    state.remaining -= text.size();

    std::string current;
    bool changed = false;
    for (std::size_t i = 0; i < set.rules.size(); ++i) {
        const auto& rule = set.rules[i];
        if (rule.stage != stage || !rule_on(mask, i) || (system && !rule.include_system) || !rule.pattern) continue;
        // Each rule sees the result of the redactions before it, so the order of rules matters: a
        // block rule does not match what an earlier rule has already replaced.
        const std::string_view subject = changed ? std::string_view(current) : text;
        switch (rule.action) {
            case GuardrailAction::Annotate: break;
            case GuardrailAction::Block:
                if (re2::RE2::PartialMatch(re2::StringPiece(subject.data(), subject.size()), *rule.pattern)) {
                    // Returning here drops this text's rewritten form, while redactions already
                    // added to `state` remain; callers therefore look at the block first.
                    outcome.kind = RuleOutcome::Kind::Blocked;
                    outcome.text = rule.name;
                    return outcome;
                }
                break;
            case GuardrailAction::Redact: {
                // A separate string is needed because `subject` may point into `current`.
                std::string replaced;
                const auto n = redact_matches(rule, subject, replaced);
                if (n > 0) {
                    state.redactions += n;
                    current = std::move(replaced);
                    changed = true;
                }
                break;
            }
        }
    }
    if (changed) {
        outcome.kind = RuleOutcome::Kind::Changed;
        outcome.text = std::move(current);
    }
    return outcome;
}

InputScanResult apply_input_guardrails(const CompiledGuardrails& set, const RouteRuleMask& mask,
                                       std::string_view path, Value& body) {
    InputScanResult result;
    if (!body.is_object()) return result;
    Scanner s{set, mask, GuardrailStage::PreCall, ScanState(set.max_scan_bytes)};
    bool blocked = false;
    if (path == "/v1/messages") {
        // The system prompt is scanned before the messages and so draws on the budget first.
        if (Value* system = member(body, "system"); system != nullptr) blocked = s.scan_content(*system, true);
        if (!blocked)
            if (Value* messages = member(body, "messages"); messages != nullptr) blocked = s.scan_messages(*messages);
    } else if (path == "/v1/chat/completions" || path == "/v1/responses") {
        if (Value* messages = member(body, "messages"); messages != nullptr) blocked = s.scan_messages(*messages);
        if (!blocked)
            if (Value* input = member(body, "input"); input != nullptr) blocked = s.scan_input(*input);
    } else if (path == "/v1/completions") {
        // A prompt given as a list of strings is covered too; numbers in such a list are passed
        // over by scan_content.
        if (Value* prompt = member(body, "prompt"); prompt != nullptr) blocked = s.scan_content(*prompt, false);
    }
    if (blocked) {
        // `redactions` stays 0 on a block, even when `body` was partly rewritten before it.
        result.blocked_by = std::move(s.state.blocked_by);
        return result;
    }
    result.redactions = s.state.redactions;
    return result;
}

bool has_active_post_call_rule(const CompiledGuardrails& set, const RouteRuleMask& mask) {
    return has_active_rule_of(set, mask, GuardrailStage::PostCall);
}

OutputScanResult apply_output_guardrails(const OutputContext& context, std::string_view body) {
    OutputScanResult result;
    // Leaves before the span is started and the body parsed, so a route without output rules pays
    // for neither.
    if (!has_active_post_call_rule(context.set, context.mask)) return result;
    // Declared before `scope`, which may refer to it, so that it is destroyed later.
    telemetry::RequestContext unparented;
    telemetry::RequestContext& request = context.request ? *context.request : unparented;
    telemetry::SpanScope scope(request, telemetry::start_guardrails_post_span(request));

    auto parsed = parse_json_body(body);
    if (!parsed) return result;
    Scanner s{context.set, context.mask, GuardrailStage::PostCall, ScanState(context.set.max_scan_bytes)};
    if (scan_output(s, context.path, *parsed)) {
        PolicyCounters::add(context.counters.guardrail_output_blocks, 1);
        result.kind = OutputScanResult::Kind::Withheld;
        result.rule = s.state.blocked_by.value_or(std::string());
        return result;
    }
    // With nothing redacted the result carries no body, and the reply's original bytes stay in
    // use.
    if (s.state.redactions == 0) return result;
    PolicyCounters::add(context.counters.guardrail_output_redactions, s.state.redactions);
    try {
        result.body = core::json::to_text(*parsed);
        // Set only once writing has succeeded; if it throws, the reply is withheld instead of
        // falling back to the unredacted one. The redactions are already counted by then.
        result.kind = OutputScanResult::Kind::Redacted;
    } catch (const std::exception&) {
        result.kind = OutputScanResult::Kind::Withheld;
        result.rule = std::string(kGuardrailSerializationRule);
        result.body.clear();
    }
    return result;
}

PolicyRefusal guardrail_blocked_error(std::string_view rule) {
    return PolicyRefusal{400, "guardrail_blocked", fmt::format("request blocked by guardrail '{}'", rule), std::nullopt};
}

// Shares its code string with guardrail_blocked_error; the status 403 and the message tell the two
// apart.
PolicyRefusal guardrail_withheld_error(std::string_view rule) {
    return PolicyRefusal{403, "guardrail_blocked", fmt::format("response withheld by guardrail '{}'", rule), std::nullopt};
}

PolicyRefusal guardrail_streaming_error() {
    return PolicyRefusal{400, "guardrail_streaming_unsupported",
                         "this model applies output guardrails, which cannot be enforced on a streamed response; "
                         "retry without \"stream\": true",
                         std::string("stream")};
}

std::optional<PolicyRefusal> run_input_guardrails(const CompiledGuardrails& set, const RouteRuleMask& mask,
                                                  std::string_view path, Value& body, PolicyCounters& counters,
                                                  bool& body_changed) {
    if (!core::policy::has_active_pre_call_rule(set, mask)) return std::nullopt;
    auto result = apply_input_guardrails(set, mask, path, body);
    if (result.blocked_by) {
        PolicyCounters::add(counters.guardrail_blocks, 1);
        return guardrail_blocked_error(*result.blocked_by);
    }
    if (result.redactions > 0) {
        PolicyCounters::add(counters.guardrail_redactions, result.redactions);
        // Only ever set, not cleared, so a change noted earlier by the caller is kept.
        body_changed = true;
    }
    return std::nullopt;
}

// Call it once per request, since each call under `Reject` adds to the rejection counter.
OutputRulesDecision decide_output_rules(const CompiledGuardrails& set, const RouteRuleMask& mask, bool stream,
                                        PolicyCounters& counters) {
    OutputRulesDecision decision;
    if (!has_active_post_call_rule(set, mask)) return decision;
    if (!stream) {
        decision.apply = true;
        return decision;
    }
    if (set.streaming_post_call == core::config::StreamingPostCallMode::Reject) {
        PolicyCounters::add(counters.guardrail_stream_rejections, 1);
        decision.refusal = guardrail_streaming_error();
    }
    return decision;
}

}  // namespace zarvex::gateway::policy
