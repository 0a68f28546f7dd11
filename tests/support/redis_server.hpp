#pragma once
// Test helpers: a real redis-server on a free loopback port in a temporary directory, and a
// way to run one coroutine to completion on an io_context.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarvex::test {

class RedisServer {
public:
    // `extra` are further redis-server options, e.g. {"--requirepass", "secret"}.
    explicit RedisServer(std::vector<std::string> extra = {}, std::uint16_t port = 0)
        : extra_(std::move(extra)), port_(port ? port : free_loopback_port()) {
        char tmpl[] = "/tmp/zarvex-redis-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        // A port probed as free can be taken by a test running alongside before the server
        // binds it: the server then exits at start, and a chosen port is tried again.
        for (int attempt = 1;; ++attempt) {
            try {
                start();
                return;
            } catch (const std::runtime_error&) {
                if (port != 0 || attempt == 5) throw;
                stop();
                port_ = free_loopback_port();
            }
        }
    }
    ~RedisServer() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& auth = "", int db = 0) const {
        return "redis://" + (auth.empty() ? "" : auth + "@") + "127.0.0.1:" + std::to_string(port_) + "/" +
               std::to_string(db);
    }
    bool running() const { return pid_ > 0; }

    // A GET of `key` through redis-cli; empty when the key is missing.
    std::string get(const std::string& key) const {
        const std::string cmd = "redis-cli -p " + std::to_string(port_) + " --raw GET '" + key + "'";
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[256];
            while (std::fgets(buf, sizeof buf, p)) out += buf;
            ::pclose(p);
        }
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    void start() {
        if (pid_ > 0) return;
        std::vector<std::string> args = {"/usr/bin/redis-server", "--port", std::to_string(port_), "--bind",
                                         "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", dir_.string(),
                                         "--logfile", (dir_ / "redis.log").string(), "--daemonize", "no"};
        args.insert(args.end(), extra_.begin(), extra_.end());
        pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            // The server dies with the test and does not hold the test's output open.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        pid_ = pid;
        wait_ready();
    }

    // Stops the server process (SIGSTOP) and lets it go on (SIGCONT). While it is stopped
    // the kernel still accepts connections and takes commands, but nothing is answered.
    void pause() {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    void resume() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);  // a stopped server would not act on SIGTERM
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    void restart() {
        stop();
        start();
    }

private:
    // Whether the server on `fd` answers and is this fixture's own process: another test's
    // server that took the port first would answer too, while ours fails to bind. A server
    // that asks for a password answers INFO with an error and is taken as ours.
    bool answers_as_ours(int fd) const {
        const char info[] = "INFO server\r\n";
        if (::write(fd, info, sizeof info - 1) != static_cast<ssize_t>(sizeof info - 1)) return false;
        std::string reply;
        char buf[4096];
        const std::string own = "process_id:" + std::to_string(pid_) + "\r\n";
        while (reply.size() < 65536) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return false;
            reply.append(buf, static_cast<std::size_t>(n));
            if (reply[0] == '-') return true;
            if (reply.find(own) != std::string::npos) return true;
            const auto at = reply.find("process_id:");
            if (at != std::string::npos && reply.find("\r\n", at) != std::string::npos) return false;
        }
        return false;
    }

    void wait_ready() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("redis-server exited at start");
            }
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(port_);
            bool ok = false;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ok = answers_as_ours(fd);
            ::close(fd);
            if (ok) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("redis-server did not become ready");
    }

    std::vector<std::string> extra_;
    std::uint16_t port_;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

namespace detail {
template <class T>
boost::asio::awaitable<void> store_into(std::optional<T>& out, boost::asio::awaitable<T> task) {
    out.emplace(co_await std::move(task));
}
}  // namespace detail

// Runs `task` on `io` until it ends (connections may keep `io` busy after that) and returns
// its value.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(io, detail::store_into(out, std::move(task)), [&](std::exception_ptr e) {
        error = e;
        done = true;
        io.stop();
    });
    io.restart();
    io.run();
    if (!done) throw std::runtime_error("io_context ran out of work before the task ended");
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        error = e;
        done = true;
        io.stop();
    });
    io.restart();
    io.run();
    if (!done) throw std::runtime_error("io_context ran out of work before the task ended");
    if (error) std::rethrow_exception(error);
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Runs `io` in short turns until `done` holds or `limit` passes; whether it held. `done` is
// checked between the turns, so it may itself run tasks on `io` (a command on the test's own
// connection, say).
template <class Done>
bool run_until(boost::asio::io_context& io, Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        run(io, sleep_for(std::chrono::milliseconds(2)));
    }
    return true;
}

}  // namespace zarvex::test
