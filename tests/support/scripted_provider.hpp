#pragma once
// A scripted LLM provider on a loopback port: it records every request exactly as it
// arrived (method, target, headers in order, body) and answers by the current script:
// a whole body, a body streamed piece by piece (paced, or in lockstep with the test), a head
// that comes late, a stream cut off by a connection reset, or a large body that only goes
// out as fast as the client reads it. A sequence of scripts answers one request each, in
// order; or a script made for each request from what it asked.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/peers.hpp"

namespace zarvex::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SeenRequest {
    std::string method;
    std::string target;   // path and query
    HeaderList headers;   // in arrival order, without Host and Content-Length
    std::string body;
};

struct ProviderScript {
    enum class Act {
        whole,       // status, headers and the pieces joined, with a Content-Length
        stream,      // chunked: each piece its own chunk, `gap` apart
        reset,       // chunked: the first piece, then a connection reset
        large,       // `large_bytes` of body in 64 KiB chunks, written as the client reads
        lockstep,    // chunked: each piece its own chunk, its size line and its data in two
                     // writes; each next piece, and the end, only once `release` was called.
                     // Without a release within 10 s the connection is dropped.
    };
    Act act = Act::whole;
    unsigned status = 200;
    std::string content_type = "application/json";
    HeaderList headers;              // added to the answer's head
    std::vector<std::string> pieces = {"{}"};
    std::chrono::milliseconds head_delay{0};  // before the head is written
    std::chrono::milliseconds gap{0};         // between streamed pieces
    std::size_t large_bytes = 0;
};

class ScriptedProvider {
public:
    explicit ScriptedProvider(asio::io_context& ctx);

    // "http://{host}:{port}" followed by `path`.
    std::string base(const std::string& path = "", const std::string& host = "127.0.0.1") const;
    std::uint16_t port() const;

    void set_script(ProviderScript script);
    // The next requests are answered by `scripts` in turn; the last one then answers every
    // later request.
    void set_scripts(std::vector<ProviderScript> scripts);
    // Answers each request by the script this gives for it (instead of the set script),
    // as a provider whose answer depends on what it was asked.
    void set_responder(std::function<ProviderScript(const SeenRequest&)> responder);
    const std::vector<SeenRequest>& seen() const;
    void clear_seen();
    std::size_t large_written() const;  // body bytes of `large` answers written so far
    // Lets a `lockstep` answer write its next piece (or its end); from any thread.
    void release();

    struct State;

private:
    std::shared_ptr<State> s_;
    std::unique_ptr<HttpServer> server_;
};

}  // namespace zarvex::test
