// Guardrail scan throughput: a 100 KB chat body under 20 rules (the four built-in detectors
// redacting, sixteen custom patterns annotating, blocking on text that never occurs, or
// redacting). Reports bytes of body per second.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/json/writer.hpp"
#include "gateway/policy/guardrails.hpp"

namespace {

using namespace zarvex;
using core::config::BuiltinDetector;
using core::config::GuardrailAction;
using core::config::GuardrailRule;
using core::config::GuardrailStage;

// Puts the given stage on every rule, so the input and output benchmarks run the same twenty rules
// and differ only in when these apply.
core::policy::CompiledGuardrails twenty_rules(GuardrailStage stage) {
    core::config::GuardrailsConfig c;
    c.enabled = true;
    // 1 << 20 is 1048576 bytes, about ten times the body built below, so the scan limit does not
    // cut the text short.
    c.max_scan_bytes = 1 << 20;
    const BuiltinDetector builtins[] = {BuiltinDetector::Email, BuiltinDetector::Phone, BuiltinDetector::ApiToken,
                                        BuiltinDetector::PaymentCard};
    for (auto d : builtins) {
        GuardrailRule r;
        // The enumerator's number is there only to give each built-in rule a distinct name.
        r.name = "builtin-" + std::to_string(static_cast<int>(d));
        r.builtin = d;
        r.action = GuardrailAction::Redact;
        r.stage = stage;
        c.rules.push_back(r);
    }
    const char* patterns[] = {"(?i)confidential",  "password\\s*[:=]\\s*\\S+", "\\bssn\\s*\\d{3}-\\d{2}-\\d{4}",
                              "(?i)internal only", "forbidden-word-[0-9]+",    "\\b[A-Z]{5}\\d{4}[A-Z]\\b",
                              "(?i)top secret",    "ZZZ[0-9]{6}ZZZ",            "\\biban [A-Z]{2}\\d{2}\\w{10,30}",
                              "(?i)do not share",  "key-[a-f0-9]{32}",          "(?i)launch codes?",
                              "\\bacct#\\d{8}\\b", "(?i)private key",           "never-appears-[a-z]{4}",
                              "\\bpin \\d{4}\\b"};
    int i = 0;
    for (const char* p : patterns) {
        GuardrailRule r;
        r.name = "custom-" + std::to_string(i);
        r.pattern = p;
        // The action follows the pattern's position: 0, 3, 6 and so on annotate, 1, 4, 7, 10 and
        // 13 block, and the rest redact. Reordering the list therefore changes which patterns
        // block, and those five must not match the test text, or a refusal would be measured
        // instead of a full scan.
        r.action = i % 3 == 0 ? GuardrailAction::Annotate : i % 3 == 1 ? GuardrailAction::Block : GuardrailAction::Redact;
        r.stage = stage;
        c.rules.push_back(r);
        ++i;
    }
    return core::policy::compile_guardrails(c);
}

// About 100 KB: 100 user messages of about 1 KB, some with an address or a phone number.
core::json::Value chat_body() {
    core::json::Value messages = core::json::Value::array();
    const std::string filler =
        "The quarterly report covers revenue, churn and the roadmap for the next two releases of the product. ";
    // The filler is 101 bytes, so ten copies make 1010 and end the inner loop. Ten messages also
    // get an address, and four (0, 25, 50 and 75) a phone number; 0 and 50 carry both.
    for (int i = 0; i < 100; ++i) {
        std::string text;
        while (text.size() < 1000) text += filler;
        if (i % 10 == 0) text += " write to someone" + std::to_string(i) + "@example.com";
        if (i % 25 == 0) text += " or call +1 555 010 " + std::to_string(1000 + i);
        core::json::Value m = core::json::Value::object();
        m["role"] = "user";
        m["content"] = text;
        messages.push_back(m);
    }
    core::json::Value body = core::json::Value::object();
    body["model"] = "gpt";
    body["messages"] = messages;
    return body;
}

void BM_GuardrailInputScan(benchmark::State& state) {
    const auto set = twenty_rules(GuardrailStage::PreCall);
    const auto body = chat_body();
    // The serialised size is used only to work out the rate; the scan itself is handed the parsed
    // value.
    const auto bytes = core::json::to_text(body).size();
    const core::policy::RouteRuleMask all;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh copy for each pass, made with the clock paused: redaction in one pass must not
        // leave the next with nothing to find, and copying is not part of the scan.
        auto copy = body;
        state.ResumeTiming();
        auto r = gateway::policy::apply_input_guardrails(set, all, "/v1/chat/completions", copy);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_GuardrailInputScan)->Unit(benchmark::kMicrosecond);

// A reply of the same size scanned from its bytes (parse, scan, re-serialise).
void BM_GuardrailOutputScan(benchmark::State& state) {
    const auto set = twenty_rules(GuardrailStage::PostCall);
    core::json::Value reply = core::json::Value::object();
    core::json::Value choices = core::json::Value::array();
    std::string text;
    const auto source = chat_body();
    // Joins all 100 message texts into a single string, so the output scan sees one long content
    // field where the input scan sees a hundred short ones.
    for (const auto& m : source["messages"]) text += m["content"].get<std::string>();
    core::json::Value choice = core::json::Value::object();
    choice["index"] = 0;
    choice["message"] = core::json::Value::object();
    choice["message"]["role"] = "assistant";
    choice["message"]["content"] = text;
    choices.push_back(choice);
    reply["choices"] = choices;
    // Serialised once before the loop and constant from then on, so no copy or paused clock is
    // needed here. Unlike in the input benchmark, `bytes` is the text itself, not its length.
    const auto bytes = core::json::to_text(reply);
    const core::policy::RouteRuleMask all;
    // Lives outside the loop, so whatever it counts builds up over the passes instead of being set
    // up again in each.
    gateway::policy::PolicyCounters counters;
    for (auto _ : state) {
        auto r = gateway::policy::apply_output_guardrails({set, all, counters, "/v1/chat/completions"}, bytes);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_GuardrailOutputScan)->Unit(benchmark::kMicrosecond);

}  // namespace
