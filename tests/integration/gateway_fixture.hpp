#pragma once
// The real `zarvex gateway` on loopback: a child process with a controlled environment, a
// blocking HTTP/1.1 client for probing it, and a scripted control plane (a real HTTP
// server in the test) that serves `/internal/snapshot`.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/random.hpp"
#include "net/http/server.hpp"
#include "net/runtime/runtime.hpp"
#include "support/redis_server.hpp"

namespace zarvex::test {

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

// One request on a fresh connection ("Connection: close"); none when nothing answers.
inline std::optional<HttpReply> http_get(std::uint16_t port, const std::string& path,
                                         std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto head_end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return std::nullopt;
    HttpReply r;
    r.status = std::stoi(raw.substr(9, 3));
    std::istringstream head(raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers[name] = value;
    }
    r.body = raw.substr(head_end + 4);
    return r;
}

// Waits until `pred` holds, polling every 50 ms, at most `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

// The value of an unlabelled metric on a Prometheus page; none when absent.
inline std::optional<double> metric_value(const std::string& page, const std::string& name) {
    std::istringstream in(page);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
    }
    return std::nullopt;
}

// A running `zarvex gateway`; stopped (SIGKILL) when destroyed if still running.
class GatewayProcess {
public:
    GatewayProcess(const std::filesystem::path& dir, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env)
        : out_(dir / ("gateway-" + core::random_hex(4) + ".log")) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            // Only what the test gives: no option variable of the outer environment leaks in.
            ::clearenv();
            ::setenv("PATH", "/usr/bin:/bin", 1);
            ::setenv("NO_COLOR", "1", 1);
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            std::vector<std::string> all = {ZARVEX_BINARY_DIR "/zarvex", "gateway"};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~GatewayProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    std::string log() const {
        std::ifstream in(out_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }

    void signal(int sig) const { ::kill(pid_, sig); }
    // The exit status once it exited within `limit`; none otherwise.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

private:
    std::filesystem::path out_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// What the scripted control plane answers, and what it saw.
struct ControlScript {
    std::mutex mutex;
    int status = 304;
    std::string body;                        // for 2xx
    std::optional<std::string> node_state;   // the x-zarvex-node-state reply header
    std::chrono::milliseconds delay{0};      // before answering
    struct Seen {
        std::string target;
        std::string authorization;
        std::string node_id;
        std::string node_role;
        std::string node_build;
    };
    std::vector<Seen> seen;

    void set(int s, std::string b = {}, std::optional<std::string> state = std::nullopt) {
        std::lock_guard lock(mutex);
        status = s;
        body = std::move(b);
        node_state = std::move(state);
    }
    std::size_t polls() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
    Seen last() {
        std::lock_guard lock(mutex);
        return seen.empty() ? Seen{} : seen.back();
    }
};

// A real HTTP server in the test serving GET /internal/snapshot from a script.
class ControlPlane {
public:
    ControlPlane(std::shared_ptr<ControlScript> script, std::uint16_t port = 0) : script_(std::move(script)) {
        net::RuntimeOptions o;
        o.workers = 1;
        o.shutdown_grace = std::chrono::milliseconds(500);
        runtime_ = std::make_unique<net::Runtime>(o);
        net::http::Router router;
        ControlScript* s = script_.get();
        router.get("/internal/snapshot", [s](net::http::Request& req) -> boost::asio::awaitable<net::http::Response> {
            ControlScript::Seen seen;
            seen.target = std::string(req.target());
            seen.authorization = std::string(req.header("authorization").value_or(""));
            seen.node_id = std::string(req.header("x-zarvex-node-id").value_or(""));
            seen.node_role = std::string(req.header("x-zarvex-node-role").value_or(""));
            seen.node_build = std::string(req.header("x-zarvex-node-build").value_or(""));
            int status;
            std::string body;
            std::optional<std::string> state;
            std::chrono::milliseconds delay;
            {
                std::lock_guard lock(s->mutex);
                s->seen.push_back(seen);
                status = s->status;
                body = s->body;
                state = s->node_state;
                delay = s->delay;
            }
            if (delay.count() > 0) {
                boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
                t.expires_after(delay);
                co_await t.async_wait(boost::asio::use_awaitable);
            }
            net::http::Response resp = status >= 200 && status < 300
                                           ? net::http::Response::json(static_cast<net::http::Status>(status), body)
                                           : net::http::Response::empty(static_cast<net::http::Status>(status));
            if (state) resp.set_header("x-zarvex-node-state", *state);
            co_return resp;
        });
        server_ = std::make_unique<net::http::Server>(*runtime_, std::move(router));
        auto ok = server_->listen(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        if (!ok) throw std::runtime_error("control plane cannot listen");
        port_ = server_->local_endpoint().port();
        server_->start();
        runtime_->start();
    }
    ~ControlPlane() {
        runtime_->request_stop();
        runtime_->wait();
        server_.reset();
        runtime_.reset();
    }
    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/internal/snapshot"; }

private:
    std::shared_ptr<ControlScript> script_;
    std::unique_ptr<net::Runtime> runtime_;
    std::unique_ptr<net::http::Server> server_;
    std::uint16_t port_ = 0;
};

}  // namespace zarvex::test
