#pragma once
// A raw HTTP/1.1 client for tests against real listeners on loopback: sends exactly the bytes
// a case needs (repeated headers, non-ASCII values, any method) on a connection that closes
// after the reply, and reads the reply whole (chunked bodies decoded) or as it arrives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarvex::test {

struct RawReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    std::string body;

    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return v;
        return std::nullopt;
    }
    bool has_header_prefix(const std::string& prefix) const {
        for (const auto& [k, v] : headers)
            if (k.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

// A listening TCP socket on a loopback port that the kernel picks, and that port.
inline int loopback_listener(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("loopback listen failed");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// A TCP connection to a loopback port with a receive timeout; -1 when nothing listens.
inline int loopback_socket(std::uint16_t port, std::chrono::milliseconds recv_timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(recv_timeout.count() / 1000),
               static_cast<suseconds_t>((recv_timeout.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The bytes of `method target` with `headers` (each a whole "Name: value" line) on a
// connection that closes after the reply.
inline std::string raw_request_bytes(const std::string& method, const std::string& target,
                                     const std::vector<std::string>& headers, const std::string& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return req;
}

// A whole reply as read to the close (chunked bodies decoded); status 0 when it is none.
inline RawReply parse_raw_reply(const std::string& raw) {
    RawReply r;
    const auto head_end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return r;
    r.status = std::stoi(raw.substr(9, 3));
    std::istringstream head(raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    bool chunked = false;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "transfer-encoding" && value == "chunked") chunked = true;
        r.headers.emplace_back(name, value);
    }
    std::string rest = raw.substr(head_end + 4);
    if (!chunked) {
        r.body = rest;
        return r;
    }
    std::size_t pos = 0;
    while (pos < rest.size()) {
        auto eol = rest.find("\r\n", pos);
        if (eol == std::string::npos) break;
        const std::size_t n = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
        if (n == 0) break;
        r.body += rest.substr(eol + 2, n);
        pos = eol + 2 + n + 2;
    }
    return r;
}

// Sends `method target` with `headers` (each a whole "Name: value" line) and reads the reply
// on a connection that closes after it.
// Status 0: nothing answered.
inline RawReply raw_request(std::uint16_t port, const std::string& method, const std::string& target,
                            const std::vector<std::string>& headers = {}, const std::string& body = {},
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const int fd = loopback_socket(port, timeout);
    if (fd < 0) return {};
    const std::string req = raw_request_bytes(method, target, headers, body);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parse_raw_reply(raw);
}

// A request whose reply is read as it arrives, for streams a test follows step by step.
class StreamedReply {
public:
    StreamedReply(std::uint16_t port, const std::string& method, const std::string& target,
                  const std::vector<std::string>& headers = {}, const std::string& body = {},
                  std::chrono::milliseconds recv_timeout = std::chrono::milliseconds(15000))
        : fd_(loopback_socket(port, recv_timeout)) {
        if (fd_ < 0) return;
        const std::string req = raw_request_bytes(method, target, headers, body);
        ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    }
    ~StreamedReply() {
        if (fd_ >= 0) ::close(fd_);
    }
    StreamedReply(const StreamedReply&) = delete;
    StreamedReply& operator=(const StreamedReply&) = delete;

    // True once the bytes read hold `text` after what the previous calls found; false when
    // the connection ends, or stays silent for the receive timeout, first.
    bool read_until(const std::string& text) {
        for (;;) {
            const auto at = raw_.find(text, found_);
            if (at != std::string::npos) {
                found_ = at + text.size();
                return true;
            }
            if (!read_more()) return false;
        }
    }
    // The whole reply, read to the close.
    RawReply finish() {
        while (read_more()) {
        }
        return parse_raw_reply(raw_);
    }
    const std::string& bytes() const { return raw_; }

private:
    bool read_more() {
        if (fd_ < 0) return false;
        char buf[16384];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        raw_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string raw_;
    std::size_t found_ = 0;
};

}  // namespace zarvex::test
