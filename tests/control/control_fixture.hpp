#pragma once
// A real control plane on loopback (port 0) in the test process, and a raw HTTP/1.1 client
// that sends exactly the bytes a case needs (repeated headers, non-ASCII values).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/run_control.hpp"
#include "core/random.hpp"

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

// Sends `method target` with `headers` (each a whole "Name: value" line) and reads the reply
// on a connection that closes after it.
inline RawReply raw_request(std::uint16_t port, const std::string& method, const std::string& target,
                            const std::vector<std::string>& headers = {}, const std::string& body = {}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    RawReply r;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return r;
    }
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

// A temporary directory removed with the object.
struct ScratchDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("zarvex-control-" + core::random_hex(8));
    ScratchDir() { std::filesystem::create_directories(path); }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string write(const std::string& name, const std::string& text) const {
        const auto p = path / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
};

// A control plane started from `args` (host 127.0.0.1, port 0 unless the case says so).
class RunningControl {
public:
    explicit RunningControl(control::ControlArgs args) {
        net::RuntimeOptions o;
        o.workers = 1;
        o.shutdown_grace = std::chrono::milliseconds(500);
        runtime_ = std::make_unique<net::Runtime>(o);
        auto plane = control::ControlPlane::start(args, *runtime_);
        if (!plane) {
            error_ = plane.error().display();
            return;
        }
        plane_ = std::move(*plane);
        runtime_->start();
    }
    ~RunningControl() {
        if (plane_) {
            runtime_->request_stop();
            runtime_->wait();
        }
        plane_.reset();
        runtime_.reset();
    }
    bool ok() const { return plane_ != nullptr; }
    const std::string& error() const { return error_; }
    std::uint16_t port() const { return plane_->public_endpoint().port(); }
    std::uint16_t internal_port() const { return plane_->internal_endpoint()->port(); }
    const control::ControlState& state() const { return plane_->state(); }

private:
    std::unique_ptr<net::Runtime> runtime_;
    std::unique_ptr<control::ControlPlane> plane_;
    std::string error_;
};

inline control::ControlArgs loopback_args() {
    control::ControlArgs a;
    a.host = "127.0.0.1";
    a.port = 0;
    a.ui_dir = "/nonexistent-ui-dir";
    return a;
}

}  // namespace zarvex::test
