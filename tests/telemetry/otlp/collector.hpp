#pragma once
// OTLP collectors scripted in the tests: a real HTTP server and a real gRPC server on
// loopback that record every export request, and the independent decoder that reads them
// (the OpenTelemetry project's generated messages, run by node).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvex::test {

struct ExportSeen {
    std::string signal;  // "traces", "logs" or "metrics"
    std::string path;    // HTTP: the request target; gRPC: the method
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
    std::string body;    // the export request's bytes
};

class CollectorLog {
public:
    void add(ExportSeen seen);
    std::vector<ExportSeen> all() const;
    std::vector<ExportSeen> of(const std::string& signal) const;
    // Waits until `ready` holds for what was seen, or the timeout passes; the result of `ready`.
    bool wait_for(const std::function<bool(const std::vector<ExportSeen>&)>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<ExportSeen> seen_;
};

// An OTLP/HTTP collector: answers POST /v1/{traces,logs,metrics} with the next scripted
// status (200 once the script is used up); while held, replies wait for `release`.
class HttpCollector {
public:
    HttpCollector();
    ~HttpCollector();
    std::string base() const;  // "http://127.0.0.1:{port}"
    void script(std::vector<unsigned> statuses);
    void hold();
    void release();
    std::size_t requests_started() const;
    CollectorLog& log() { return log_; }

    struct State;

private:
    std::shared_ptr<State> s_;
    CollectorLog log_;
};

// An OTLP/gRPC collector with the three export services; answers the next scripted status
// code (OK once the script is used up).
class GrpcCollector {
public:
    GrpcCollector();
    ~GrpcCollector();
    std::string endpoint() const;  // "http://127.0.0.1:{port}"
    void script(std::vector<int> codes);
    CollectorLog& log() { return log_; }

    struct State;

private:
    std::unique_ptr<State> s_;
    CollectorLog log_;
};

// The request decoded by the OpenTelemetry project's messages (fails the test on error).
nlohmann::json decode_otlp(const std::string& signal, const std::string& body);

}  // namespace zarvex::test
