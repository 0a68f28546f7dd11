#pragma once
// A raw HTTP/1.1 client for tests against real listeners on loopback: sends exactly the bytes
// a case needs (repeated headers, non-ASCII values, any method) on a connection that closes
// after the reply, and reads the reply whole (chunked bodies decoded).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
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

// Sends `method target` with `headers` (each a whole "Name: value" line) and reads the reply
// on a connection that closes after it.
// Status 0: nothing answered.
inline RawReply raw_request(std::uint16_t port, const std::string& method, const std::string& target,
                            const std::vector<std::string>& headers = {}, const std::string& body = {},
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    RawReply r;
    const int fd = loopback_socket(port, timeout);
    if (fd < 0) return r;
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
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

}  // namespace zarvex::test
