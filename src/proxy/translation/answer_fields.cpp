/*
 * Converts token usage and error objects between the Anthropic, chat and Responses formats. Chat
 * counts cached tokens inside `prompt_tokens`, while Anthropic reports them beside `input_tokens`,
 * so one direction adds the cache counts and the other subtracts them. The functions share no
 * state: they read through pointers that may be null and build a new value, or append text.
 * `append_anthropic_usage` and `anthropic_usage_from_chat` give the same members and must be
 * changed together.
 */
#include "proxy/translation/answer_fields.hpp"

#include "core/json/writer.hpp"
#include "proxy/translation/member_reads.hpp"
#include "proxy/translation/sse.hpp"

namespace zarvex::proxy::translation::detail {

using namespace std::string_view_literals;

namespace {

// Presence decides, not type: an `a` that is found wins over `b` even if it is not a count.
const Value* first_of(const Value* obj, std::string_view a, std::string_view b) {
    if (const Value* v = at(obj, a)) return v;
    return at(obj, b);
}

const Value* cached_tokens(const Value* usage) {
    return at(at(usage, "prompt_tokens_details"), "cached_tokens");
}

}  // namespace

// Absent arguments become an empty object, so the text still parses as JSON.
std::string gemini_arguments(const Value* args) { return args ? core::json::to_text(*args) : std::string("{}"); }

std::string call_id_text(std::uint64_t index) { return "call_" + std::to_string(index); }

// Takes usage under either naming, the Anthropic names first. Input 10, cache read 5, cache write
// 3 and output 2 give prompt 18, cached 5, total 20.
Value chat_chunk_usage(const Value& usage) {
    const Value* u = &usage;
    Value out = Value::object();
    Value prompt = copy_or(first_of(u, "input_tokens", "prompt_tokens"), std::uint64_t{0});
    Value completion = copy_or(first_of(u, "output_tokens", "completion_tokens"), std::uint64_t{0});
    const Value* cache_read = at(u, "cache_read_input_tokens");
    const Value* cache_write = at(u, "cache_creation_input_tokens");
    // A prompt that is not a count cannot be added to, so it is passed on as it came.
    if ((is_count(cache_read) || is_count(cache_write)) && is_count(&prompt)) {
        prompt = count_or0(&prompt) + count_or0(cache_read) + count_or0(cache_write);
        out["prompt_tokens_details"] = {{"cached_tokens", count_or0(cache_read)}};
    } else if (const Value* details = at(u, "prompt_tokens_details")) {
        out["prompt_tokens_details"] = *details;
    }
    // Summed before the moves below empty both values.
    out["total_tokens"] = count_or0(&prompt) + count_or0(&completion);
    out["prompt_tokens"] = std::move(prompt);
    out["completion_tokens"] = std::move(completion);
    return out;
}

Value chat_usage_from_anthropic(const Value* usage) {
    const Value* cache_read = at(usage, "cache_read_input_tokens");
    const Value* cache_write = at(usage, "cache_creation_input_tokens");
    const std::uint64_t prompt =
        count_or0(at(usage, "input_tokens")) + count_or0(cache_read) + count_or0(cache_write);
    const std::uint64_t completion = count_or0(at(usage, "output_tokens"));
    Value out = {{"completion_tokens", completion}, {"prompt_tokens", prompt}, {"total_tokens", prompt + completion}};
    // A cache write alone still yields the details, with `cached_tokens` 0.
    if (is_count(cache_read) || is_count(cache_write)) {
        out["prompt_tokens_details"] = {{"cached_tokens", count_or0(cache_read)}};
    }
    return out;
}

// Prompt 100 with 30 cached gives input 70 and cache read 30. Without `with_output` the output is
// written as 0, not left out.
Value anthropic_usage_from_chat(const Value* usage, bool with_output) {
    Value input = copy_or(at(usage, "prompt_tokens"), std::uint64_t{0});
    Value out = Value::object();
    out["output_tokens"] = with_output ? copy_or(at(usage, "completion_tokens"), std::uint64_t{0}) : Value(std::uint64_t{0});
    const Value* cached = cached_tokens(usage);
    // More cached than prompt tokens would wrap the unsigned subtraction; the input then stays
    // whole and no cache member is written.
    if (is_count(cached) && is_count(&input) && count_or0(cached) <= count_or0(&input)) {
        input = count_or0(&input) - count_or0(cached);
        out["cache_read_input_tokens"] = count_or0(cached);
    }
    out["input_tokens"] = std::move(input);
    return out;
}

void append_anthropic_usage(std::string& out, const Value* usage, bool with_output) {
    const Value* input = at(usage, "prompt_tokens");
    const Value* output = with_output ? at(usage, "completion_tokens") : nullptr;
    // A member that is present but not a count is copied as it is, which only the value form can
    // do.
    if ((input && !is_count(input)) || (output && !is_count(output))) {
        core::json::append_value(out, anthropic_usage_from_chat(usage, with_output));
        return;
    }
    // The members in ascending key order, as the value's text has them.
    std::uint64_t in = count_or0(input);
    const Value* cached = cached_tokens(usage);
    out.push_back('{');
    if (is_count(cached) && count_or0(cached) <= in) {
        out.append("\"cache_read_input_tokens\":"sv);
        append_count(out, count_or0(cached));
        out.push_back(',');
        in -= count_or0(cached);
    }
    out.append("\"input_tokens\":"sv);
    append_count(out, in);
    out.append(",\"output_tokens\":"sv);
    append_count(out, count_or0(output));
    out.push_back('}');
}

// A stream may use either naming and keeps its own `total_tokens`; otherwise only chat names are
// read and the total is always summed.
Value responses_usage_from_chat(const Value* usage, bool stream) {
    Value input, output, total;
    if (stream) {
        input = copy_or(first_of(usage, "prompt_tokens", "input_tokens"), std::uint64_t{0});
        output = copy_or(first_of(usage, "completion_tokens", "output_tokens"), std::uint64_t{0});
        total = copy_or(at(usage, "total_tokens"), count_or0(&input) + count_or0(&output));
    } else {
        input = copy_or(at(usage, "prompt_tokens"), std::uint64_t{0});
        output = copy_or(at(usage, "completion_tokens"), std::uint64_t{0});
        total = count_or0(&input) + count_or0(&output);
    }
    Value out = {{"input_tokens", std::move(input)}, {"output_tokens", std::move(output)}, {"total_tokens", std::move(total)}};
    if (const Value* cached = cached_tokens(usage)) out["input_tokens_details"] = {{"cached_tokens", *cached}};
    return out;
}

// Null for any other reason, such as "stop", and for a missing one.
Value responses_incomplete_reason(const Value* finish_reason) {
    const std::string* s = str(finish_reason);
    if (!s) return nullptr;
    if (*s == "length") return "max_output_tokens";
    if (*s == "content_filter") return "content_filter";
    return nullptr;
}

// Reads the nested `error` object, or `data` itself when there is none; a bare string becomes the
// message.
Value chat_error_from(const Value& data) {
    const Value* e = at(data, "error");
    if (!e || !e->is_object()) e = &data;
    Value message = "the upstream stream failed";
    if (const Value* m = at(e, "message"); is_string(m)) {
        message = *m;
    } else if (e->is_string()) {
        message = *e;
    }
    Value type = "upstream_error";
    if (const Value* t = at(e, "type"); is_string(t)) {
        type = *t;
    } else if (const Value* s = at(e, "status"); is_string(s)) {
        type = *s;
    }
    return {{"code", copy_or(at(e, "code"), nullptr)}, {"message", std::move(message)}, {"param", nullptr}, {"type", std::move(type)}};
}

Value chat_error_body(const Value& data) {
    Value body = Value::object();
    body["error"] = chat_error_from(data);
    return body;
}

// Only an object counts as an error. The pointer refers into `chunk` and must not outlive it.
const Value* chunk_error(const Value& chunk) {
    const Value* e = at(chunk, "error");
    return e && e->is_object() ? e : nullptr;
}

}  // namespace zarvex::proxy::translation::detail
