/*
 * Runs OTLP servers on loopback inside the test process and turns the bodies they receive into
 * JSON. Server threads file each export request in a CollectorLog before they answer, so a test
 * waiting on the log can wake while the reply is still being written. The HTTP side uses one
 * accept thread plus a thread per connection, which share a State under its mutex; the gRPC side
 * registers one service template for three signals. Replies come from a queue of scripted codes
 * and fall back to success when it is empty. Both destructors stop the serving threads before the
 * log they write to goes away.
 */
#include "telemetry/otlp/collector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <list>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <grpcpp/grpcpp.h>

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace zarvex::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// ---- CollectorLog ----

void CollectorLog::add(ExportSeen seen) {
    {
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(seen));
    }
    // Notified after the lock is dropped, so a woken waiter does not at once block on mu_ again.
    cv_.notify_all();
}

// Returns a copy made under the lock, so a test can walk it while server threads go on adding.
std::vector<ExportSeen> CollectorLog::all() const {
    std::lock_guard lock(mu_);
    return seen_;
}

std::vector<ExportSeen> CollectorLog::of(const std::string& signal) const {
    std::lock_guard lock(mu_);
    std::vector<ExportSeen> out;
    for (const auto& s : seen_)
        if (s.signal == signal) out.push_back(s);
    return out;
}

bool CollectorLog::wait_for(const std::function<bool(const std::vector<ExportSeen>&)>& ready,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // The predicate runs with mu_ held, so it must not call back into this log. It is tested
    // before the first wait, so requests that came earlier count too.
    return cv_.wait_for(lock, timeout, [&] { return ready(seen_); });
}

// ---- HTTP ----

struct HttpCollector::State {
    asio::io_context io;
    // Built on io, so it must stay declared after it. io is never run: accepts, reads and writes
    // here are blocking calls.
    tcp::acceptor acceptor{io};
    std::mutex mu;
    std::condition_variable cv;
    std::deque<unsigned> statuses;
    bool held = false;
    bool stopping = false;
    // Counted before the hold, so a test can tell that a request is parked although the log does
    // not show it yet.
    std::atomic<std::size_t> started{0};
    // A list, because each serving thread keeps a pointer to its socket and push_back must not
    // move the earlier ones.
    std::list<tcp::socket> sockets;
    std::vector<std::thread> threads;
    std::thread accept_thread;
    CollectorLog* log = nullptr;

    // Serves one connection until the peer closes it, a write fails or the collector stops.
    // Requests on all connections draw from the same status queue, in the order they pass the
    // hold.
    void serve(tcp::socket& socket) {
        // Kept across requests, as a read may take in bytes beyond the end of the current message.
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            boost::system::error_code ec;
            http::read(socket, buffer, req, ec);
            if (ec) return;
            started.fetch_add(1);
            unsigned status = 200;
            {
                std::unique_lock lock(mu);
                // Stopping also ends the wait; otherwise destroying a held collector would hang in
                // join. A request parked at that moment is neither logged nor answered.
                cv.wait(lock, [&] { return !held || stopping; });
                if (stopping) return;
                if (!statuses.empty()) {
                    status = statuses.front();
                    statuses.pop_front();
                }
            }
            ExportSeen seen;
            const std::string target(req.target());
            seen.path = target;
            // "/v1/logs" gives "logs"; for another target the signal stays empty while the path is
            // still recorded.
            for (const char* s : {"traces", "logs", "metrics"})
                if (target == std::string("/v1/") + s) seen.signal = s;
            for (const auto& f : req) {
                std::string name(f.name_string());
                // The cast to unsigned char is needed because tolower is undefined for negative
                // values.
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                seen.headers.emplace_back(name, std::string(f.value()));
            }
            seen.body = req.body();
            // Logged before the reply is written, so a client that has its answer can rely on the
            // record being there.
            log->add(std::move(seen));
            http::response<http::string_body> res{static_cast<http::status>(status), 11};
            res.set(http::field::content_type, "application/x-protobuf");
            res.keep_alive(req.keep_alive());
            // Sets Content-Length to 0 for the empty body; without it a client on a kept
            // connection could not tell where the reply ends.
            res.prepare_payload();
            http::write(socket, res, ec);
            if (ec || !req.keep_alive()) return;
        }
    }
};

HttpCollector::HttpCollector() : s_(std::make_shared<State>()) {
    s_->log = &log_;
    // Port 0 lets the system pick a free one, which base() reads back from the acceptor.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    s_->acceptor.open(ep.protocol());
    s_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    s_->acceptor.bind(ep);
    s_->acceptor.listen();
    s_->accept_thread = std::thread([s = s_.get()] {
        for (;;) {
            tcp::socket socket(s->io);
            boost::system::error_code ec;
            s->acceptor.accept(socket, ec);
            // One lock covers the check and the bookkeeping: a connection accepted during teardown
            // is either in the list the destructor shuts down or dropped here.
            std::lock_guard lock(s->mu);
            if (ec || s->stopping) return;
            s->sockets.push_back(std::move(socket));
            tcp::socket* sock = &s->sockets.back();
            s->threads.emplace_back([s, sock] { s->serve(*sock); });
        }
    });
}

// The order matters: set stopping and shut the sockets, wake held requests, join the accept
// thread, then join the connection threads. Once the accept thread is gone nothing adds to the
// thread list.
HttpCollector::~HttpCollector() {
    {
        std::lock_guard lock(s_->mu);
        s_->stopping = true;
        boost::system::error_code ec;
        // Wakes the blocked accept; the connections' reads end with their sockets.
        ::shutdown(s_->acceptor.native_handle(), SHUT_RDWR);
        for (auto& sock : s_->sockets) sock.shutdown(tcp::socket::shutdown_both, ec);
    }
    s_->cv.notify_all();
    if (s_->accept_thread.joinable()) s_->accept_thread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(s_->mu);
        // Moved out so that the joins run without the mutex, which a finishing serve may still
        // need.
        threads.swap(s_->threads);
    }
    for (auto& t : threads) t.join();
    boost::system::error_code ec;
    s_->acceptor.close(ec);
}

std::string HttpCollector::base() const {
    return "http://127.0.0.1:" + std::to_string(s_->acceptor.local_endpoint().port());
}

void HttpCollector::script(std::vector<unsigned> statuses) {
    std::lock_guard lock(s_->mu);
    // Replaces whatever is left of an earlier script.
    s_->statuses.assign(statuses.begin(), statuses.end());
}

void HttpCollector::hold() {
    std::lock_guard lock(s_->mu);
    s_->held = true;
}

void HttpCollector::release() {
    {
        std::lock_guard lock(s_->mu);
        s_->held = false;
    }
    s_->cv.notify_all();
}

std::size_t HttpCollector::requests_started() const { return s_->started.load(); }

// ---- gRPC ----

namespace {

namespace ct = opentelemetry::proto::collector::trace::v1;
namespace cl = opentelemetry::proto::collector::logs::v1;
namespace cm = opentelemetry::proto::collector::metrics::v1;

struct Script {
    std::mutex mu;
    std::deque<int> codes;
    // The three services share this queue, so calls of different signals use up the same script.
    // With {14, 0} the first call fails with code 14, the second succeeds, and later ones get OK
    // from the empty queue.
    grpc::Status next() {
        std::lock_guard lock(mu);
        if (codes.empty()) return grpc::Status::OK;
        const int c = codes.front();
        codes.pop_front();
        return c == 0 ? grpc::Status::OK : grpc::Status(static_cast<grpc::StatusCode>(c), "scripted");
    }
};

ExportSeen seen_of(grpc::ServerContext* ctx, const char* signal, const char* method,
                   const google::protobuf::Message& req) {
    ExportSeen seen;
    seen.signal = signal;
    seen.path = method;
    for (const auto& [k, v] : ctx->client_metadata())
        seen.headers.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    // Serialised again from the parsed message, not the bytes as they came over the wire.
    seen.body = req.SerializeAsString();
    return seen;
}

// One export service: records each request under its signal and method, answers by the script.
template <class Service, class Request, class Response>
class ExportService final : public Service {
public:
    ExportService(CollectorLog& log, Script& script, const char* signal, const char* method)
        : log_(log), script_(script), signal_(signal), method_(method) {}
    grpc::Status Export(grpc::ServerContext* ctx, const Request* req, Response*) override {
        log_.add(seen_of(ctx, signal_, method_, *req));
        return script_.next();
    }

private:
    CollectorLog& log_;
    Script& script_;
    const char* signal_;
    const char* method_;
};

using TraceService = ExportService<ct::TraceService::Service, ct::ExportTraceServiceRequest, ct::ExportTraceServiceResponse>;
using LogsService = ExportService<cl::LogsService::Service, cl::ExportLogsServiceRequest, cl::ExportLogsServiceResponse>;
using MetricsService =
    ExportService<cm::MetricsService::Service, cm::ExportMetricsServiceRequest, cm::ExportMetricsServiceResponse>;

}  // namespace

struct GrpcCollector::State {
    Script script;
    std::unique_ptr<TraceService> traces;
    std::unique_ptr<LogsService> logs;
    std::unique_ptr<MetricsService> metrics;
    // Declared after the services so that it is destroyed before them; the builder was given raw
    // pointers to them.
    std::unique_ptr<grpc::Server> server;
    int port = 0;
};

GrpcCollector::GrpcCollector() : s_(std::make_unique<State>()) {
    s_->traces = std::make_unique<TraceService>(log_, s_->script, "traces",
                                                "/opentelemetry.proto.collector.trace.v1.TraceService/Export");
    s_->logs = std::make_unique<LogsService>(log_, s_->script, "logs",
                                             "/opentelemetry.proto.collector.logs.v1.LogsService/Export");
    s_->metrics = std::make_unique<MetricsService>(log_, s_->script, "metrics",
                                                   "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export");
    grpc::ServerBuilder builder;
    // The chosen port is written to s_->port by BuildAndStart, hence the check for 0 after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &s_->port);
    builder.RegisterService(s_->traces.get());
    builder.RegisterService(s_->logs.get());
    builder.RegisterService(s_->metrics.get());
    s_->server = builder.BuildAndStart();
    if (!s_->server || s_->port == 0) throw std::runtime_error("gRPC collector did not start");
}

// Calls still running after two seconds are cancelled. This has to happen in the body, since log_
// is destroyed before s_ and the services write to it.
GrpcCollector::~GrpcCollector() { s_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2)); }

std::string GrpcCollector::endpoint() const { return "http://127.0.0.1:" + std::to_string(s_->port); }

void GrpcCollector::script(std::vector<int> codes) {
    std::lock_guard lock(s_->script.mu);
    s_->script.codes.assign(codes.begin(), codes.end());
}

// ---- decoding ----

nlohmann::json decode_otlp(const std::string& signal, const std::string& body) {
    const std::string dir = std::string(ZARVEX_SOURCE_DIR) + "/tests/telemetry/otlp";
    char path[] = "/tmp/zarvex-otlp-XXXXXX";
    // Creates the file and fills in its name; the descriptor is closed because the body is written
    // through a stream.
    const int fd = mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "cannot make a temporary file";
        return {};
    }
    close(fd);
    {
        // The inner scope closes the stream, so the whole body is on disk before node reads it.
        std::ofstream out(path, std::ios::binary);
        out << body;
    }
    // Standard error is merged into the output so that a failed run can show its reason in the
    // test message.
    const std::string cmd = "node '" + dir + "/decode.js' " + signal + " " + path + " 2>&1";
    std::string output;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
        // Waits for node to exit, so the file is removed only after it has been read.
        const int rc = pclose(p);
        std::remove(path);
        if (rc != 0) {
            ADD_FAILURE() << "the OTLP decoder failed (run scripts/setup.sh to install it): " << output;
            return {};
        }
    } else {
        std::remove(path);
        ADD_FAILURE() << "cannot run node";
        return {};
    }
    return nlohmann::json::parse(output);
}

}  // namespace zarvex::test
