// The two OTLP transports: OTLP/HTTP (protobuf bodies POSTed through the project's HTTP
// client on the exporter thread's own io_context) and gRPC (the generated stubs).

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <grpcpp/grpcpp.h>

#include "net/http_client/http_client.hpp"
#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "telemetry/otlp/wire.hpp"

namespace zarvex::telemetry::otlp {

namespace {

namespace asio = boost::asio;

// The collector's reply body: a partial-success message at most.
constexpr std::size_t kReplyLimit = 64 * 1024;

// These statuses mark a passing condition at the collector. Another failure status, such as 400,
// is reported as final, since the same body would be refused again.
bool retryable_http_status(unsigned status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// Runs the asynchronous HTTP client as a blocking call: send drives io_ on the calling thread
// until its own exchange is done. Only cancel is meant to come from another thread, and it touches
// nothing but the atomic flag and the context's stop.
class HttpTransport final : public Transport {
public:
    HttpTransport(net::HttpClient client, std::string url, std::vector<std::pair<std::string, std::string>> headers)
        : client_(std::move(client)), url_(std::move(url)), headers_(std::move(headers)) {}

    SendResult send(const google::protobuf::Message& request, std::chrono::milliseconds timeout) override {
        net::HttpRequest req;
        req.method = "POST";
        req.url = url_;
        // Copied, not moved, because the same headers go out with each later export.
        req.headers = headers_;
        req.headers.emplace_back("content-type", "application/x-protobuf");
        req.response_head_timeout = timeout;
        auto body = std::make_shared<std::string>();
        request.SerializeToString(body.get());
        req.body = std::move(body);

        SendResult result;
        result.retryable = true;
        result.error = "export did not finish";
        bool done = false;
        {
            net::ClientHandle handle = client_.handle(io_.get_executor());
            // The coroutine writes to result and done in this stack frame. That holds because it
            // advances only while the loop below runs: after a cancel the flag stays set, no later
            // send runs the context, and a suspended exchange never resumes to write to a frame
            // that is gone.
            asio::co_spawn(io_, exchange(handle, std::move(req), result, done), asio::detached);
            // Only until this exchange ends: the pool's idle timers keep the context busy.
            io_.restart();
            // The restart above is needed because a stopped context makes run_one return 0 at
            // once. It can also wipe out a stop that cancel has just issued, which is why the flag
            // is tested before each step.
            while (!done && !cancelled_.load() && io_.run_one() > 0) {
            }
        }
        // Not retryable, so that a caller going by the flag does not try again during shutdown.
        if (!done) return SendResult{false, false, "export cancelled at shutdown"};
        return result;
    }

    void cancel() override {
        // The flag must be set before the stop. The other way round, a send could restart the
        // context after the stop, still see the flag unset, and block in run_one.
        cancelled_.store(true);
        io_.stop();
    }

private:
    // handle and req are taken by value so that the coroutine frame owns them across its
    // suspensions. done is set last on both paths, once result is complete.
    static asio::awaitable<void> exchange(net::ClientHandle handle, net::HttpRequest req, SendResult& result,
                                          bool& done) {
        auto response = co_await handle.request(std::move(req));
        if (!response) {
            // No response at all, so nothing shows that the collector refused the data, and
            // another attempt may succeed.
            result = SendResult{false, true, response.error().message};
            done = true;
            co_return;
        }
        const unsigned status = response->status();
        auto body = co_await response->read_all(kReplyLimit);
        if (status >= 200 && status < 300) {
            // The status alone decides: neither the content of the body nor a failure to read it
            // changes the result.
            result = SendResult{true, false, ""};
        } else {
            result = SendResult{false, retryable_http_status(status), "collector answered HTTP " + std::to_string(status)};
        }
        (void)body;
        done = true;
    }

    // First, so that it goes last: the client's pooled connections belong to it.
    asio::io_context io_;
    std::atomic<bool> cancelled_{false};
    net::HttpClient client_;
    std::string url_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

// The remaining codes, such as INVALID_ARGUMENT or UNAUTHENTICATED, would fail the same way again.
// CANCELLED counts as retryable even when cancel() caused it; the next send then stops at the
// cancelled_ check with a final result.
bool retryable_grpc(grpc::StatusCode code) {
    switch (code) {
        case grpc::StatusCode::CANCELLED:
        case grpc::StatusCode::DEADLINE_EXCEEDED:
        case grpc::StatusCode::RESOURCE_EXHAUSTED:
        case grpc::StatusCode::ABORTED:
        case grpc::StatusCode::OUT_OF_RANGE:
        case grpc::StatusCode::UNAVAILABLE:
        case grpc::StatusCode::DATA_LOSS: return true;
        default: return false;
    }
}

// One class serves the three signals; Service, Request and Response must belong to the same
// collector service. mu_ guards cancelled_ and current_, the two members that send and cancel
// share across threads.
template <class Service, class Request, class Response>
class GrpcTransport final : public Transport {
public:
    GrpcTransport(const std::shared_ptr<grpc::Channel>& channel, std::vector<std::pair<std::string, std::string>> headers)
        : stub_(Service::NewStub(channel)), headers_(std::move(headers)) {
        // gRPC metadata keys are lower case.
        for (auto& [k, v] : headers_)
            for (char& c : k)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }

    SendResult send(const google::protobuf::Message& request, std::chrono::milliseconds timeout) override {
        // A client context serves a single call, so each send makes its own. Its deadline is a
        // point in time, not a duration, hence now plus timeout.
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + timeout);
        for (const auto& [k, v] : headers_) ctx.AddMetadata(k, v);
        {
            // Testing the flag and publishing the context under one lock leaves no gap: a cancel
            // either comes first and is seen here, or comes later and finds current_ set.
            std::lock_guard lock(mu_);
            if (cancelled_) return SendResult{false, false, "export cancelled at shutdown"};
            current_ = &ctx;
        }
        Response reply;
        // The lock is not held during the blocking call, or cancel would have to wait for the very
        // call it should end. The cast is unchecked: request must be of this transport's Request
        // type.
        const grpc::Status status = stub_->Export(&ctx, static_cast<const Request&>(request), &reply);
        {
            std::lock_guard lock(mu_);
            // Cleared under the lock before ctx goes out of scope, so cancel cannot reach a
            // destroyed context.
            current_ = nullptr;
        }
        if (status.ok()) return SendResult{true, false, ""};
        return SendResult{false, retryable_grpc(status.error_code()),
                          "gRPC status " + std::to_string(static_cast<int>(status.error_code())) + ": " +
                              status.error_message()};
    }

    void cancel() override {
        std::lock_guard lock(mu_);
        cancelled_ = true;
        if (current_) current_->TryCancel();
    }

private:
    std::unique_ptr<typename Service::Stub> stub_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::mutex mu_;
    bool cancelled_ = false;
    grpc::ClientContext* current_ = nullptr;
};

}  // namespace

// Checks what it can up front, so that a bad endpoint is reported once here and not at each
// export. On failure transport stays null and error holds the reason.
TransportOrError make_transport(const SignalSettings& settings) {
    TransportOrError out;
    if (settings.protocol == Protocol::http_protobuf) {
        net::HttpClientOptions options;
        options.connect_timeout = settings.timeout;
        options.response_head_timeout = settings.timeout;
        // A redirect then comes back as a plain 3xx status, which exchange reports as a failure
        // not worth retrying.
        options.redirects.follow = false;
        auto client = net::HttpClient::create(std::move(options));
        if (!client) {
            out.error = core::loggable_text(client.error());
            return out;
        }
        if (auto prepared = client->prepare(settings.endpoint); !prepared) {
            out.error = "invalid OTLP endpoint '" + display_endpoint(settings.endpoint) + "': " + prepared.error().message;
            return out;
        }
        for (const auto& [k, v] : settings.headers) {
            if (auto refusal = net::check_header(k, v)) {
                // Names only the key, because the value may be a credential.
                out.error = "invalid OTLP header '" + k + "': " + *refusal;
                return out;
            }
        }
        out.transport = std::make_unique<HttpTransport>(std::move(*client), settings.endpoint, settings.headers);
        return out;
    }
    const auto [target, tls] = grpc_target(settings.endpoint);
    if (target.empty()) {
        out.error = "invalid OTLP endpoint '" + display_endpoint(settings.endpoint) + "': no host";
        return out;
    }
    auto creds = tls ? grpc::SslCredentials(grpc::SslCredentialsOptions()) : grpc::InsecureChannelCredentials();
    // Creating a channel does not connect; an unreachable collector shows up later as a failed
    // send.
    auto channel = grpc::CreateChannel(target, creds);
    if (!channel) {
        out.error = "cannot open a gRPC channel to '" + display_endpoint(target) + "'";
        return out;
    }
    namespace t = opentelemetry::proto::collector::trace::v1;
    namespace l = opentelemetry::proto::collector::logs::v1;
    namespace m = opentelemetry::proto::collector::metrics::v1;
    // The signal fixes the request type that send casts to, so a transport must only be given
    // messages from the matching encode function.
    switch (settings.signal) {
        case Signal::traces:
            out.transport = std::make_unique<GrpcTransport<t::TraceService, t::ExportTraceServiceRequest,
                                                           t::ExportTraceServiceResponse>>(channel, settings.headers);
            break;
        case Signal::logs:
            out.transport = std::make_unique<GrpcTransport<l::LogsService, l::ExportLogsServiceRequest,
                                                           l::ExportLogsServiceResponse>>(channel, settings.headers);
            break;
        case Signal::metrics:
            out.transport = std::make_unique<GrpcTransport<m::MetricsService, m::ExportMetricsServiceRequest,
                                                           m::ExportMetricsServiceResponse>>(channel, settings.headers);
            break;
    }
    return out;
}

}  // namespace zarvex::telemetry::otlp
