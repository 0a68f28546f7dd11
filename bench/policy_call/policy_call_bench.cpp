// The cost of one policy-service call on loopback: the guardrail webhook and the PII
// sanitizer's request leg against a local service that answers at once, over a chat body
// of about 1 KB. Each call is timed on its own (request record, POST over a kept
// connection, reply read and decision applied); prints p50, p99 and the mean in µs.
//
//   policy_call_bench [CALLS]   (default 20000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "gateway/policy/pii.hpp"
#include "gateway/policy/webhook.hpp"
#include "net/http/server.hpp"

namespace asio = boost::asio;
using namespace zarvex;
using gateway::policy::PolicyCounters;
using gateway::policy::PolicyRequestInfo;

namespace {

// The body is read to its end and dropped before the answer is made, so receiving the request is
// part of the round trip.
asio::awaitable<net::http::Response> allow(net::http::Request& req) {
    (void)co_await req.read_body();
    co_return net::http::Response::bytes(net::http::Status::ok, R"({"action":"allow"})", "application/json");
}

// Hands back the content it was sent, as a sanitizer that found nothing.
asio::awaitable<net::http::Response> sanitize(net::http::Request& req) {
    auto body = co_await req.read_body();
    std::string reply = R"({"findings":[],"content":)";
    if (body) {
        const std::string& text = *body;
        // The search takes the first occurrence of the key, so the value to echo must belong to
        // the first "content" in the request.
        const auto at = text.find("\"content\":");
        // The key with its colon is 10 characters, and one more is taken off for the closing
        // brace, so "content" has to be the last member. For {"a":1,"content":[2]} the key is at 7
        // and the size is 21: substr(17, 3) gives [2]. Without the key the reply carries null.
        reply += at == std::string::npos ? "null" : text.substr(at + 10, text.size() - at - 11);
    }
    reply += "}";
    co_return net::http::Response::bytes(net::http::Status::ok, reply, "application/json");
}

core::json::Value chat_body() {
    core::json::Value messages = core::json::Value::array();
    // Four messages of 240 characters each make 960 bytes of content; the filler runs from 'a' to
    // 'd', so no two messages are alike.
    for (int i = 0; i < 4; ++i) {
        core::json::Value m = core::json::Value::object();
        m["role"] = i == 0 ? "system" : "user";
        m["content"] = std::string(240, static_cast<char>('a' + i));
        messages.push_back(m);
    }
    core::json::Value body = core::json::Value::object();
    body["model"] = "gpt-x";
    body["messages"] = messages;
    return body;
}

// Values are in microseconds.
struct Figures {
    double p50, p99, mean;
};

// Sorts the caller's vector in place and reads the percentiles by index, without interpolation:
// 20,000 samples give indexes 10,000 and 19,800. It needs at least one sample, since it indexes
// the vector and divides by its size.
Figures summarize(std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    return {us[us.size() / 2], us[us.size() * 99 / 100], sum / static_cast<double>(us.size())};
}

// Awaits each call before starting the next, so one call is in flight at a time and the samples
// hold no queueing behind other calls.
template <class Call>
asio::awaitable<void> measure(int calls, std::vector<double>& out, Call call) {
    for (int i = 0; i < calls + 200; ++i) {
        const auto start = std::chrono::steady_clock::now();
        co_await call();
        const auto end = std::chrono::steady_clock::now();
        // The first 200 calls run but are not recorded, which keeps connection setup and cold
        // caches out of the figures. With 20,000 calls the loop makes 20,200 and stores 20,000.
        if (i >= 200) out.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
    net::RuntimeOptions opts;
    opts.workers = 1;
    opts.shutdown_grace = std::chrono::milliseconds(200);
    net::Runtime runtime(opts);
    net::http::Router router;
    router.route("/check", net::http::MethodRouter().post(allow));
    router.route("/sanitize", net::http::MethodRouter().post(sanitize));
    net::http::Server server(runtime, std::move(router));
    // Port 0 lets the system choose a free port, so the real one can be read from the server only
    // after listen() has succeeded.
    if (auto r = server.listen({asio::ip::make_address("127.0.0.1"), 0}); !r) {
        std::fprintf(stderr, "listen: %s\n", r.error().display().c_str());
        return 1;
    }
    server.start();
    runtime.start();
    const std::string base = "http://127.0.0.1:" + std::to_string(server.local_endpoint().port());

    core::config::GuardrailWebhookConfig webhook;
    webhook.enabled = true;
    webhook.url = base + "/check";
    core::config::PiiSanitizerConfig pii;
    pii.enabled = true;
    pii.url = base + "/sanitize";
    const auto tenant = gateway::policy::build_tenant_scope("org-1", "team-1", "proj-1", "key-1");
    // `info` holds a pointer to `tenant`, which therefore has to stay alive until the last call is
    // done.
    const PolicyRequestInfo info{&tenant, "gpt-x", "chat", "req-1"};
    const gateway::policy::RestorationBinding binding{"org-1", "team-1", "proj-1", "chat"};
    PolicyCounters counters;
    std::vector<double> webhook_us, pii_us;

    // The calling side runs on its own context in the main thread, apart from the service's
    // runtime.
    asio::io_context ctx;
    // The coroutine captures main's locals by reference; ctx.run() below blocks while it works, so
    // they outlive it.
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            // The webhook series ends before the sanitizer series begins, so the two don't compete
            // for the service.
            co_await measure(calls, webhook_us, [&]() -> asio::awaitable<void> {
                // Each call gets a newly built body, so nothing a previous call did to it carries
                // over. Building it falls inside the timed interval.
                auto body = chat_body();
                bool changed = false;
                auto refusal = co_await gateway::policy::run_guardrail_webhook(webhook, counters, info, body, changed);
                // A refusal is reported but its time is still recorded.
                if (refusal) std::fprintf(stderr, "webhook refused: %s\n", refusal->message.c_str());
            });
            co_await measure(calls, pii_us, [&]() -> asio::awaitable<void> {
                auto body = chat_body();
                bool changed = false;
                std::optional<gateway::policy::PiiRestorationHandle> handle;
                auto refusal = co_await gateway::policy::run_pii_request_leg(pii, counters, info, binding, false, body,
                                                                             changed, handle);
                if (refusal) std::fprintf(stderr, "pii refused: %s\n", refusal->message.c_str());
            });
        },
        asio::detached);
    ctx.run();
    // The service is stopped only after the client's context has finished, so no call loses its
    // server halfway.
    runtime.request_stop();
    runtime.wait();

    const auto w = summarize(webhook_us);
    const auto p = summarize(pii_us);
    std::printf("policy-service call on loopback, %d calls each (µs)\n", calls);
    std::printf("%-22s p50 %7.1f  p99 %7.1f  mean %7.1f\n", "guardrail webhook", w.p50, w.p99, w.mean);
    std::printf("%-22s p50 %7.1f  p99 %7.1f  mean %7.1f\n", "pii sanitize (request)", p.p50, p.p99, p.mean);
    // The counters are shared by both series and also include errors from the 200 warm-up calls of
    // each.
    std::printf("webhook errors %llu, pii errors %llu\n",
                static_cast<unsigned long long>(counters.guardrail_webhook_errors.load()),
                static_cast<unsigned long long>(counters.pii_sanitizer_errors.load()));
    return 0;
}
