/*
 * Answers HTTP requests on a loopback server with replies that a test lays down beforehand. For
 * each connection the handler loops: it reads one request, appends it to the shared state, then
 * lets `answer` pick a script and write the reply, until a read fails or `answer` reports that the
 * connection is to end. The setters only change that shared state, so they take effect from the
 * next request whose script is picked. The state is owned jointly by the provider and the handler.
 */
#include "support/scripted_provider.hpp"

#include <deque>

#include <fmt/format.h>

namespace zarvex::test {

struct ScriptedProvider::State {
    explicit State(asio::io_context& ctx) : steps(ctx) {}
    ProviderScript script;
    std::deque<ProviderScript> queued;  // answer the next requests before `script`
    std::function<ProviderScript(const SeenRequest&)> responder;
    std::vector<SeenRequest> seen;
    std::size_t large_written = 0;
    Lockstep steps;  // the pieces of a `lockstep` answer
};

namespace {

// `length` counts only when `chunked` is false; callers that stream pass 0.
std::string head_of(const ProviderScript& s, bool chunked, std::size_t length) {
    std::string head = fmt::format("HTTP/1.1 {} Scripted\r\nContent-Type: {}\r\n", s.status, s.content_type);
    for (const auto& [n, v] : s.headers) head += n + ": " + v + "\r\n";
    head += chunked ? std::string("Transfer-Encoding: chunked\r\n") : fmt::format("Content-Length: {}\r\n", length);
    head += "\r\n";
    return head;
}

// The size is in hex: a piece of 26 bytes goes out as "1a", CRLF, the bytes, CRLF. An empty piece
// would read as the closing chunk and end the body early, so streamed pieces must not be empty.
std::string chunk_of(std::string_view piece) { return fmt::format("{:x}\r\n{}\r\n", piece.size(), piece); }

// A failed write comes back as false instead of an exception. `data` is only a view, so the
// caller's string must live until the await ends.
awaitable<bool> write_all(tcp::socket& sock, std::string_view data) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(data), tuple_awaitable);
    co_return !ec;
}

SeenRequest record(const Request& req) {
    SeenRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req) {
        if (f.name() == http::field::host || f.name() == http::field::content_length) continue;
        r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    r.body = req.body();
    return r;
}

// Answers one request by the script; false when the connection is to end.
awaitable<bool> answer(tcp::socket& sock, ScriptedProvider::State& st) {
    // A copy, so a script set while this answer is suspended does not change it halfway.
    ProviderScript s = st.script;
    if (st.responder) {
        // The request just recorded by the connection loop. A responder goes before the queue,
        // which then keeps its scripts.
        s = st.responder(st.seen.back());
    } else if (!st.queued.empty()) {
        s = std::move(st.queued.front());
        st.queued.pop_front();
    }
    if (s.head_delay.count() > 0) co_await sleep_for(s.head_delay);
    switch (s.act) {
        case ProviderScript::Act::whole: {
            std::string body;
            for (const auto& p : s.pieces) body += p;
            std::string out = head_of(s, false, body.size()) + body;
            const bool ok = co_await write_all(sock, out);
            co_return ok;
        }
        case ProviderScript::Act::stream: {
            const std::string head = head_of(s, true, 0);
            bool ok = co_await write_all(sock, head);
            for (const auto& p : s.pieces) {
                if (!ok) co_return false;
                // The gap also comes between the head and the first piece: three pieces 10 ms
                // apart end about 30 ms after the head.
                if (s.gap.count() > 0) co_await sleep_for(s.gap);
                const std::string chunk = chunk_of(p);
                ok = co_await write_all(sock, chunk);
            }
            if (!ok) co_return false;
            ok = co_await write_all(sock, "0\r\n\r\n");
            co_return ok;
        }
        case ProviderScript::Act::reset: {
            std::string out = head_of(s, true, 0);
            if (!s.pieces.empty()) out += chunk_of(s.pieces.front());
            co_await write_all(sock, out);
            // Gives the client time to read the piece, since a reset can discard data it has not
            // read yet.
            co_await sleep_for(s.gap);
            boost::system::error_code ec;
            // With a linger time of zero, close sends a reset instead of an orderly end of stream.
            sock.set_option(asio::socket_base::linger(true, 0), ec);
            sock.close(ec);
            co_return false;
        }
        case ProviderScript::Act::lockstep: {
            // Comes before the head is written, so a client that calls `release` on seeing the
            // head does so after the restart.
            st.steps.restart();
            bool ok = co_await write_all(sock, head_of(s, true, 0));
            for (std::size_t i = 0; ok && i < s.pieces.size(); ++i) {
                // The first piece needs no release. With three pieces the waits are for 1 and 2
                // before the later pieces, and for 3 before the closing chunk.
                if (i > 0) {
                    if (!co_await st.steps.allowed(i)) co_return false;
                }
                const std::string size_line = fmt::format("{:x}\r\n", s.pieces[i].size());
                const std::string data = s.pieces[i] + "\r\n";
                ok = co_await write_all(sock, size_line);
                if (ok) ok = co_await write_all(sock, data);
            }
            if (!ok) co_return false;
            if (!co_await st.steps.allowed(s.pieces.size())) co_return false;
            ok = co_await write_all(sock, "0\r\n\r\n");
            co_return ok;
        }
        case ProviderScript::Act::large: {
            const std::string head = head_of(s, false, s.large_bytes);
            bool ok = co_await write_all(sock, head);
            const std::string block(64 * 1024, 'x');
            while (ok && st.large_written < s.large_bytes) {
                // The last block is cut to fit: from a count of zero, 150000 bytes go out as
                // 65536, 65536 and 18928.
                const std::size_t n = std::min(block.size(), s.large_bytes - st.large_written);
                ok = co_await write_all(sock, std::string_view(block).substr(0, n));
                if (ok) st.large_written += n;
            }
            co_return ok;
        }
    }
    // Every case above returns by itself; this covers an `act` outside the enum.
    co_return false;
}

}  // namespace

ScriptedProvider::ScriptedProvider(asio::io_context& ctx) : s_(std::make_shared<State>(ctx)) {
    auto st = s_;
    server_ = std::make_unique<HttpServer>(ctx, [st](tcp::socket& sock) -> awaitable<void> {
        // Lives across requests, because a read can take in bytes of the next request, which must
        // be kept for the next turn.
        beast::flat_buffer buffer;
        for (;;) {
            Request req;
            auto [ec, n] = co_await http::async_read(sock, buffer, req, tuple_awaitable);
            // A client that closes the connection between requests ends the loop here too.
            if (ec) co_return;
            // Recorded before the answer starts, so a test can see the request while its answer is
            // still held back.
            st->seen.push_back(record(req));
            const bool more = co_await answer(sock, *st);
            if (!more) co_return;
        }
    });
}

std::string ScriptedProvider::base(const std::string& path, const std::string& host) const {
    return "http://" + host + ":" + std::to_string(port()) + path;
}
std::uint16_t ScriptedProvider::port() const { return server_->port(); }
void ScriptedProvider::set_script(ProviderScript script) {
    s_->queued.clear();
    s_->script = std::move(script);
}
// Scripts A, B, C leave A and B queued and make C the standing script. An empty list clears the
// queue and keeps the standing script.
void ScriptedProvider::set_scripts(std::vector<ProviderScript> scripts) {
    s_->queued.assign(std::make_move_iterator(scripts.begin()), std::make_move_iterator(scripts.end()));
    if (s_->queued.empty()) return;
    s_->script = std::move(s_->queued.back());
    s_->queued.pop_back();
}
// An empty function turns the responder off, and the set scripts apply again.
void ScriptedProvider::set_responder(std::function<ProviderScript(const SeenRequest&)> responder) {
    s_->responder = std::move(responder);
}
// A reference to the live list: it grows with later requests, which can invalidate references to
// its elements.
const std::vector<SeenRequest>& ScriptedProvider::seen() const { return s_->seen; }
void ScriptedProvider::clear_seen() { s_->seen.clear(); }
std::size_t ScriptedProvider::large_written() const { return s_->large_written; }
void ScriptedProvider::release() { s_->steps.release(); }

}  // namespace zarvex::test
