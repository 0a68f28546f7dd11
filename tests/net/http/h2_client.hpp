#pragma once
// A blocking HTTP/2 client for tests (nghttp2 on a loopback socket, prior knowledge), and
// raw frame bytes for clients that misbehave on purpose.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvex::net::http::testing {

inline int connect_loopback(unsigned short port, int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct H2Reply {
    int status = 0;
    HeaderList headers;
    std::string body;
    bool done = false;                  // the server ended the stream
    std::optional<std::uint32_t> reset;  // the stream was reset with this code
    std::optional<std::string> header(std::string_view name) const {
        for (auto& [k, v] : headers) {
            if (k == name) return v;
        }
        return std::nullopt;
    }
};

class H2Client {
public:
    struct Options {
        // SETTINGS_INITIAL_WINDOW_SIZE of the client; its connection window is raised to match.
        std::uint32_t window = 65535;
        // When false, received data is never acknowledged (a reader that stopped reading).
        bool consume = true;
        int rcvbuf = 0;  // SO_RCVBUF of the socket (0: the system's)
        // The largest DATA frame the client sends (0: as large as the session allows).
        std::size_t data_frame = 0;
    };

    explicit H2Client(unsigned short port) : H2Client(port, Options{}) {}
    H2Client(unsigned short port, Options o) : opts_(o), fd_(connect_loopback(port, o.rcvbuf)) {
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Client::on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Client::on_data);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Client::on_frame);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Client::on_close);
        nghttp2_option* opt = nullptr;
        nghttp2_option_new(&opt);
        nghttp2_option_set_no_auto_window_update(opt, 1);
        nghttp2_session_client_new2(&session_, cbs, this, opt);
        nghttp2_option_del(opt);
        nghttp2_session_callbacks_del(cbs);
        nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, o.window},
                                       {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 2);
        if (o.window > 65535) {
            nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(o.window));
        }
        flush();
    }
    ~H2Client() {
        nghttp2_session_del(session_);
        if (fd_ >= 0) ::close(fd_);
    }
    H2Client(const H2Client&) = delete;
    H2Client& operator=(const H2Client&) = delete;

    std::int32_t submit(std::string method, std::string path, HeaderList extra = {},
                        std::optional<std::string> body = std::nullopt, bool end_stream = true) {
        auto pending = std::make_unique<Pending>();
        pending->body = std::move(body);
        pending->end = end_stream;
        HeaderList all = {{":method", std::move(method)}, {":scheme", "http"}, {":path", std::move(path)},
                          {":authority", "localhost"}};
        for (auto& h : extra) all.push_back(std::move(h));
        std::vector<nghttp2_nv> nva;
        for (auto& [k, v] : all) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()), k.size(),
                           v.size(), NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_data_provider prd;
        prd.source.ptr = pending.get();
        prd.read_callback = &H2Client::read_body;
        bool has_data = pending->body.has_value() || !end_stream;
        std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), has_data ? &prd : nullptr, nullptr);
        if (id < 0) throw std::runtime_error("submit failed");
        pending_[id] = std::move(pending);
        replies_[id];
        flush();
        return id;
    }

    // More of the body of a stream submitted with `end_stream` false, as DATA frames of
    // their own; `end` ends the stream.
    void send_data(std::int32_t id, std::string_view bytes, bool end = true) {
        Pending& p = *pending_.at(id);
        if (!p.body) p.body.emplace();
        p.body->append(bytes);
        p.end = end;
        nghttp2_session_resume_data(session_, id);  // fails, harmlessly, on a stream already closed
        flush();
    }

    // Sends a request and waits for its whole answer.
    H2Reply request(std::string method, std::string path, HeaderList extra = {},
                    std::optional<std::string> body = std::nullopt) {
        auto id = submit(std::move(method), std::move(path), std::move(extra), std::move(body));
        run_until([&] { return finished(id); });
        return replies_[id];
    }
    H2Reply get(std::string path) { return request("GET", std::move(path)); }

    bool finished(std::int32_t id) const {
        auto it = replies_.find(id);
        return it != replies_.end() && (it->second.done || it->second.reset);
    }
    H2Reply& reply(std::int32_t id) { return replies_[id]; }

    void reset(std::int32_t id, std::uint32_t code = NGHTTP2_CANCEL) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
        flush();
    }
    // Acknowledges received data of a stream (with `consume` off).
    void consume(std::int32_t id, std::size_t n) {
        nghttp2_session_consume(session_, id, n);
        flush();
    }
    std::size_t received(std::int32_t id) { return replies_[id].body.size(); }

    // Pumps the connection until `pred` holds, the server closes, or the timeout passes.
    bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (!pred()) {
            if (closed_) return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pump(static_cast<int>(std::min<long>(left.count(), 50)));
        }
        return true;
    }
    // Pumps for a while, whatever happens.
    void run_for(std::chrono::milliseconds d) {
        run_until([] { return false; }, d);
    }

    bool closed() const { return closed_; }
    std::optional<std::uint32_t> goaway() const { return goaway_; }
    // A setting of the server as the client has it (the protocol's initial value until the
    // server's SETTINGS frame arrives).
    std::uint32_t remote_setting(nghttp2_settings_id id) const { return nghttp2_session_get_remote_settings(session_, id); }
    int fd() const { return fd_; }

private:
    struct Pending {
        std::optional<std::string> body;
        std::size_t pos = 0;
        bool end = true;
    };

    // Everything the session has to send goes out in one write, so frames submitted together
    // (a head and its body) reach the server together.
    void flush() {
        std::string out;
        for (;;) {
            const std::uint8_t* data = nullptr;
            ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n <= 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        std::size_t off = 0;
        while (off < out.size()) {
            ssize_t w = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (w <= 0) {
                closed_ = true;
                return;
            }
            off += static_cast<std::size_t>(w);
        }
    }

    void pump(int timeout_ms) {
        flush();
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return;
        char buf[16384];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return;
        }
        if (nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buf), static_cast<std::size_t>(n)) < 0) {
            closed_ = true;
        }
        flush();
    }

    static H2Client& self(void* p) { return *static_cast<H2Client*>(p); }
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
        auto& r = self(ud).replies_[frame->hd.stream_id];
        std::string n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":status") {
            int st = std::stoi(v);
            if (st >= 200) r.status = st;  // 1xx answers are passed over
        } else {
            r.headers.emplace_back(std::move(n), std::move(v));
        }
        return 0;
    }
    static int on_data(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                       void* ud) {
        auto& c = self(ud);
        c.replies_[id].body.append(reinterpret_cast<const char*>(data), len);
        nghttp2_session_consume_connection(session, len);
        if (c.opts_.consume) nghttp2_session_consume_stream(session, id, len);
        return 0;
    }
    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
        auto& c = self(ud);
        if (frame->hd.type == NGHTTP2_GOAWAY) c.goaway_ = frame->goaway.error_code;
        if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            c.replies_[frame->hd.stream_id].done = true;
        }
        if (frame->hd.type == NGHTTP2_RST_STREAM) c.replies_[frame->hd.stream_id].reset = frame->rst_stream.error_code;
        return 0;
    }
    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* ud) {
        auto& r = self(ud).replies_[id];
        if (!r.done && !r.reset) r.reset = code;
        return 0;
    }
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                             nghttp2_data_source* source, void* ud) {
        auto* p = static_cast<Pending*>(source->ptr);
        if (const std::size_t cap = self(ud).opts_.data_frame) length = std::min(length, cap);
        std::size_t n = 0;
        if (p->body) {
            n = std::min(length, p->body->size() - p->pos);
            std::memcpy(buf, p->body->data() + p->pos, n);
            p->pos += n;
        }
        if (!p->body || p->pos == p->body->size()) {
            if (!p->end) {
                if (n == 0) return NGHTTP2_ERR_DEFERRED;
                return static_cast<ssize_t>(n);
            }
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(n);
    }

    Options opts_;
    int fd_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, H2Reply> replies_;
    std::map<std::int32_t, std::unique_ptr<Pending>> pending_;
    bool closed_ = false;
    std::optional<std::uint32_t> goaway_;
};

// ---------------------------------------------------------------- raw frames

inline std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string f;
    auto len = static_cast<std::uint32_t>(payload.size());
    f += static_cast<char>((len >> 16) & 0xff);
    f += static_cast<char>((len >> 8) & 0xff);
    f += static_cast<char>(len & 0xff);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    f += static_cast<char>((stream >> 24) & 0x7f);
    f += static_cast<char>((stream >> 16) & 0xff);
    f += static_cast<char>((stream >> 8) & 0xff);
    f += static_cast<char>(stream & 0xff);
    f.append(payload);
    return f;
}

// A GET of "/" as one HEADERS frame (HPACK static-table entries and one literal).
inline std::string h2_get_root(std::uint32_t stream, bool end_stream = true) {
    std::string block = "\x82\x86\x84\x01\x09localhost";
    return h2_frame(0x1, static_cast<std::uint8_t>(0x4 | (end_stream ? 0x1 : 0)), stream, block);
}

inline std::string h2_rst(std::uint32_t stream, std::uint32_t code = 0x8) {
    std::string p;
    for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>((code >> shift) & 0xff);
    return h2_frame(0x3, 0, stream, p);
}

inline std::string h2_ping(std::string_view payload8) { return h2_frame(0x6, 0, 0, payload8); }

// What a raw connection received until the server closed it, the exchange's `until` held,
// or the timeout passed.
struct RawOutcome {
    bool closed = false;
    std::optional<std::uint32_t> goaway;  // the error code of the GOAWAY received
    int ping_acks = 0;
    std::string last_ping_ack;                                    // its payload
    std::vector<std::pair<std::uint32_t, std::uint32_t>> resets;  // stream, error code
};

// Sends the preface, an empty SETTINGS frame and `bytes`, then reads. A last PING with a
// payload of its own, awaited by `until`, shows every frame before it was taken.
inline RawOutcome h2_raw_exchange(unsigned short port, const std::string& bytes,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                  const std::function<bool(const RawOutcome&)>& until = nullptr) {
    int fd = connect_loopback(port);
    std::string all = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(0x4, 0, 0, "") + bytes;
    std::size_t off = 0;
    while (off < all.size()) {
        ssize_t w = ::send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
    }
    RawOutcome out;
    std::string in;
    std::size_t pos = 0;
    // Takes the complete frames received so far.
    auto parse = [&] {
        while (in.size() - pos >= 9) {
            auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(in[pos + i]); };
            std::size_t len = (std::size_t(b(0)) << 16) | (std::size_t(b(1)) << 8) | b(2);
            if (in.size() - pos < 9 + len) break;
            std::uint8_t type = b(3);
            std::uint8_t flags = b(4);
            if (type == 0x7 && len >= 8) {
                out.goaway = (std::uint32_t(b(13)) << 24) | (std::uint32_t(b(14)) << 16) | (std::uint32_t(b(15)) << 8) | b(16);
            }
            if (type == 0x6 && (flags & 0x1)) {
                ++out.ping_acks;
                out.last_ping_ack = in.substr(pos + 9, len);
            }
            if (type == 0x3 && len == 4) {
                std::uint32_t id = (std::uint32_t(b(5) & 0x7f) << 24) | (std::uint32_t(b(6)) << 16) | (std::uint32_t(b(7)) << 8) | b(8);
                out.resets.emplace_back(id, (std::uint32_t(b(9)) << 24) | (std::uint32_t(b(10)) << 16) |
                                                (std::uint32_t(b(11)) << 8) | b(12));
            }
            pos += 9 + len;
        }
    };
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline && !(until && until(out))) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[16384];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            out.closed = true;
            break;
        }
        in.append(buf, static_cast<std::size_t>(n));
        parse();
    }
    ::close(fd);
    return out;
}

}  // namespace zarvex::net::http::testing
