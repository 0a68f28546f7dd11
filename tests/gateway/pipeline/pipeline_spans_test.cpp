// The spans a request opens on its way through the pipeline and a provider queue, in
// process against a scripted provider: names, targets, parents and fields as a span sink
// receives them.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <mutex>

#include "core/config/loading.hpp"
#include "gateway/pipeline/json_request.hpp"
#include "gateway/state/gateway_state.hpp"
#include "support/peers.hpp"
#include "support/provider_answers.hpp"
#include "support/scripted_provider.hpp"
#include "telemetry/span.hpp"
#include "telemetry/trace_context.hpp"

namespace zarvex::gateway {
using namespace zarvex::gateway::pipeline;
namespace {

namespace asio = boost::asio;
using telemetry::FieldValue;
using telemetry::SpanRecord;

// The model name matches the route that call() configures, so route.select reports "m" and the
// attempt span is named "chat m".
constexpr const char* kChatBody = R"({"model":"m","messages":[{"role":"user","content":"hello"}]})";
// A request sent with these settings has one worker to take its job and four places to wait in.
// Each call() sends a single request, so the queue has no reason to fill and apply its
// backpressure setting.
constexpr const char* kQueue = "[queue]\nenabled = true\ncapacity = 4\nworkers = 1\nbackpressure = \"error\"\n";

// Collects finished spans of every name, so a test can check their order as well as their content.
// The writer and take() lock the same mutex, since a span may end on another thread than the one
// that collects.
class SpanCapture : public telemetry::SpanSink {
public:
    void on_span_end(const SpanRecord& span) override {
        std::lock_guard lock(mu_);
        // The record arrives by reference, so a copy is kept for use after this call.
        spans_.push_back(span);
    }
    std::vector<SpanRecord> take() {
        std::lock_guard lock(mu_);
        // The exchange hands over the list and leaves an empty one, so two calls to take() do not
        // return the same span. call() relies on this to separate one request from the next.
        return std::exchange(spans_, {});
    }

private:
    std::mutex mu_;
    std::vector<SpanRecord> spans_;
};

// Returns the first field of that name. A missing field gives the marker string rather than an
// empty FieldValue, so a field that is declared but was given no value can be told from one the
// span lacks.
FieldValue field(const SpanRecord& span, std::string_view name) {
    for (const auto& f : span.fields)
        if (f.name == name) return f.value;
    return std::string("<undeclared>");
}

// Builds the std::string explicitly, so no implicit conversion from a character pointer decides
// which kind of value is compared.
FieldValue text(const char* s) { return std::string(s); }

// The spans of one request in the order they ended.
struct Trace {
    // Stays 0 unless the pipeline returns a response, and 0 matches no status the tests expect.
    unsigned status = 0;
    std::vector<SpanRecord> spans;

    // Index of the only span of that name; -1 when there is none.
    int find(std::string_view name) const {
        int at = -1;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            if (spans[i].name != name) continue;
            // A duplicate is reported without stopping the search, and the later index wins: spans
            // of the same name at 1 and 4 fail the check and return 4.
            EXPECT_EQ(at, -1) << "two spans named " << name;
            at = static_cast<int>(i);
        }
        return at;
    }
    const SpanRecord& root() const {
        const int at = find("gateway.request");
        // When there is no root, the index becomes spans.size(), which makes at() throw instead of
        // reading a wrong element. Tests assert that the root exists before they call this.
        return spans.at(at < 0 ? spans.size() : static_cast<std::size_t>(at));
    }
    // The span, checked to hang under `parent` in the request's trace.
    const SpanRecord& under(std::string_view name, const SpanRecord& parent) const {
        const int at = find(name);
        EXPECT_GE(at, 0) << name;
        // A missing span has already failed the check above, and the last span stands in so that a
        // reference can still be returned. This needs a non-empty list, which the callers'
        // assertion on "gateway.request" ensures. The reference points into this Trace, so it must
        // not outlive it.
        const SpanRecord& s = spans[at < 0 ? spans.size() - 1 : static_cast<std::size_t>(at)];
        EXPECT_EQ(s.context.trace_id, root().context.trace_id) << name;
        // The parent id is optional, so a span opened without a parent compares unequal here
        // instead of matching by accident.
        EXPECT_EQ(s.parent_span_id, std::optional(parent.context.span_id)) << name;
        EXPECT_EQ(s.level, telemetry::SpanLevel::info) << name;
        return s;
    }
};

// Each test scripts the provider, sends a request with call() and examines the Trace it returns.
// The sink is shared by the whole process, so it is installed for the life of one test and removed
// afterwards.
class PipelineSpans : public ::testing::Test {
protected:
    // capture_ is declared last but is already built when the constructor body runs, so the sink
    // is never registered as null here.
    PipelineSpans() : provider_(io_) { telemetry::set_span_sink(capture_); }
    ~PipelineSpans() override { telemetry::set_span_sink(nullptr); }

    // One request through the pipeline, under a request span as the handlers open it.
    Trace call(const std::string& settings, std::string_view path, const std::string& content_type,
               const std::string& body, bool upload = false) {
        // The provider's base address is put into the configuration, so the send goes to the
        // scripted provider. The caller's settings come last and must therefore start with their
        // own table header, or their keys would fall into the route's table.
        auto config = core::config::parse_config(
            "[[providers]]\nname = \"p\"\nkind = \"openai\"\napi_key = \"k\"\napi_base = \"" + provider_.base() +
            "\"\n[[routes]]\nmodel = \"m\"\nstrategy = \"round_robin\"\ntargets = [{ provider = \"p\" }]\n" +
            settings);
        EXPECT_TRUE(config);
        state::GatewayStateOptions options;
        // Background work gets the same context that test::run drives, so a queue worker can make
        // progress while the request waits for it.
        options.background = io_.get_executor();
        state::GatewayState state = build_gateway_state(*config, std::nullopt, options);
        // Drops spans left by an earlier call or made while the state was built, so the trace
        // starts with this request.
        capture_->take();
        Trace trace;
        test::run(io_, [&]() -> asio::awaitable<void> {
            net::http::Fields headers;
            headers.insert("content-type", content_type);
            telemetry::RequestContext context(telemetry::make_request_span("POST", path, headers));
            auto bytes = std::make_shared<const std::string>(body);
            if (upload) {
                net::http::Response response = co_await proxy_multipart_request(state, headers, bytes, path, &context);
                trace.status = response.status_code();
            } else {
                net::http::Response response = co_await proxy_json_request(state, headers, bytes, path, &context);
                trace.status = response.status_code();
            }
            // The finish call and the end of the context's life both come before the take() below,
            // so the root span is among the collected ones.
            telemetry::finish_request_span(context.span(), static_cast<std::uint16_t>(trace.status));
        });
        trace.spans = capture_->take();
        return trace;
    }

    // Declared before provider_, which is built on it, and so destroyed after it.
    asio::io_context io_;
    test::ScriptedProvider provider_;
    std::shared_ptr<SpanCapture> capture_ = std::make_shared<SpanCapture>();
};

TEST_F(PipelineSpans, AChatRequestWaitsInTheQueueUnderItsAttempt) {
    struct Case {
        unsigned status;
        std::string body;
        FieldValue error_type;
    };
    // On success error.type must be declared but empty, hence FieldValue() and not the marker from
    // field(). For the 404 it is the status as text, not the "model_not_found" code or the type in
    // the provider's body.
    const std::vector<Case> cases = {
        {200, test::kChatAnswer, FieldValue()},
        {404, R"({"error":{"message":"no such model","type":"invalid_request_error","code":"model_not_found"}})",
         text("404")},
    };
    for (const Case& c : cases) {
        provider_.set_script(test::whole(c.status, c.body));
        const Trace trace = call(kQueue, "/v1/chat/completions", "application/json", kChatBody);
        EXPECT_EQ(trace.status, c.status);
        // Fatal, because root() throws when this span is missing.
        ASSERT_GE(trace.find("gateway.request"), 0);

        const SpanRecord& auth = trace.under("auth", trace.root());
        EXPECT_EQ(auth.target, "zarvex_gateway::handlers");
        EXPECT_TRUE(auth.fields.empty());

        const SpanRecord& route = trace.under("route.select", trace.root());
        EXPECT_EQ(route.target, "zarvex_gateway::handlers");
        EXPECT_EQ(field(route, "route"), text("m"));
        EXPECT_EQ(field(route, "strategy"), text("round_robin"));
        // The route has a single target, so there is one candidate. The number is spelled as a
        // 64-bit unsigned value to compare with the same type.
        EXPECT_EQ(field(route, "candidates"), FieldValue(std::uint64_t{1}));

        const SpanRecord& attempt = trace.under("upstream.request", trace.root());
        EXPECT_EQ(attempt.target, "zarvex_gateway::handlers");
        // Attempts count from 0, so a first try that needs no retry reports 0. The otel.name "chat
        // m" joins the operation and the model.
        const std::vector<std::pair<const char*, FieldValue>> attempt_fields = {
            {"attempt", FieldValue(std::uint64_t{0})},
            {"otel.name", text("chat m")},
            {"otel.kind", text("client")},
            {"gen_ai.operation.name", text("chat")},
            {"gen_ai.provider.name", text("p")},
            {"gen_ai.system", text("p")},
            {"gen_ai.request.model", text("m")},
            {"gen_ai.output.type", text("text")},
            {"http.response.status_code", FieldValue(std::uint64_t{c.status})},
            {"error.type", c.error_type},
        };
        for (const auto& [name, want] : attempt_fields) EXPECT_EQ(field(attempt, name), want) << name;

        const SpanRecord& wait = trace.under("queue.wait", attempt);
        EXPECT_EQ(wait.target, "zarvex_gateway::queue");
        // The exact count makes an added field fail, which the lookups by name would not notice.
        ASSERT_EQ(wait.fields.size(), 1u);
        EXPECT_EQ(field(wait, "provider"), text("p"));
        // Ended when the worker took the job: before the send shaped the request.
        EXPECT_LT(trace.find("queue.wait"), trace.find("translate.request"));
    }
}

// An upload takes the multipart path, which opens no attempt span. The wait therefore hangs
// directly under the request, where a chat request has the attempt in between.
TEST_F(PipelineSpans, AnAudioUploadWaitsInTheQueueUnderTheRequest) {
    provider_.set_script(test::whole(200, R"({"text":"hi"})"));
    // The boundary "b" must match the one in the content type passed below. The model part carries
    // "m", which selects the configured route.
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\nContent-Type: audio/wav\r\n\r\n"
        "RIFF\r\n--b--\r\n";
    const Trace trace =
        call(kQueue, "/v1/audio/transcriptions", "multipart/form-data; boundary=b", body, /*upload=*/true);
    EXPECT_EQ(trace.status, 200u);
    ASSERT_GE(trace.find("gateway.request"), 0);
    const SpanRecord& wait = trace.under("queue.wait", trace.root());
    EXPECT_EQ(field(wait, "provider"), text("p"));
    EXPECT_EQ(trace.find("upstream.request"), -1);
}

TEST_F(PipelineSpans, ASendWithQueueingOffWaitsNowhere) {
    provider_.set_script(test::whole(200, test::kChatAnswer));
    const Trace trace =
        call("[queue]\nenabled = false\n", "/v1/chat/completions", "application/json", kChatBody);
    EXPECT_EQ(trace.status, 200u);
    // Shows that the request did reach the provider, so the missing queue.wait below is not merely
    // the result of a request that stopped early.
    EXPECT_GE(trace.find("upstream.request"), 0);
    EXPECT_EQ(trace.find("queue.wait"), -1);
}

}  // namespace
}  // namespace zarvex::gateway
