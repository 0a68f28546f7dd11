/*
 * Runs a real clickhouse-server as a child process and talks to it over HTTP on loopback. start
 * writes two configuration files into a fresh temporary directory, spawns the server there and
 * polls it with SELECT 1 until it answers 200. query carries that poll as well as the statements
 * of load_sql_file, and relies on start having set the port. The destructor uses the pid and the
 * directory to stop the process and delete its files.
 */
#include "support/clickhouse_server.hpp"

#include "support/free_port.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

extern char** environ;

namespace zarvex::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Debian installs the server under /usr/sbin; other layouts use /usr/bin.
const char* server_binary() {
    for (const char* p : {"/usr/sbin/clickhouse-server", "/usr/bin/clickhouse-server"})
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

asio::awaitable<std::pair<unsigned, std::string>> http_post(std::uint16_t port, std::string target, std::string body) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // Set once, so the 15 seconds cover connecting, writing and reading together; when they run
    // out, the pending operation fails and the coroutine throws.
    stream.expires_after(std::chrono::seconds(15));
    co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = std::move(body);
    req.prepare_payload();
    co_await http::async_write(stream, req, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    co_await http::async_read(stream, buffer, res, asio::use_awaitable);
    co_return std::pair<unsigned, std::string>{res.result_int(), res.body()};
}

}  // namespace

bool ClickHouseServer::start(std::string& why) {
    const char* server = server_binary();
    if (server == nullptr) {
        why = "clickhouse-server is not installed";
        return false;
    }
    // A writable array, because mkdtemp replaces the X characters in place with the name it made.
    char tmpl[] = "/tmp/zarvex-clickhouse-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        why = "cannot make a temporary directory";
        return false;
    }
    dir_ = tmpl;
    port_ = free_loopback_port();
    const std::string d = dir_.string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server is spawned and reads it.
    std::ofstream(dir_ / "config.xml") << "<?xml version=\"1.0\"?>\n<yandex>\n"
        << "  <logger><level>warning</level><console>1</console></logger>\n"
        << "  <http_port>" << port_ << "</http_port>\n"
        << "  <listen_host>127.0.0.1</listen_host>\n"
        << "  <path>" << d << "/data/</path>\n"
        << "  <tmp_path>" << d << "/tmp/</tmp_path>\n"
        << "  <user_files_path>" << d << "/user_files/</user_files_path>\n"
        << "  <format_schema_path>" << d << "/format_schemas/</format_schema_path>\n"
        << "  <mark_cache_size>67108864</mark_cache_size>\n"
        << "  <users_config>" << d << "/users.xml</users_config>\n"
        << "  <default_profile>default</default_profile>\n"
        << "  <default_database>default</default_database>\n"
        << "</yandex>\n";
    std::ofstream(dir_ / "users.xml")
        << "<?xml version=\"1.0\"?>\n<yandex>\n  <profiles><default></default></profiles>\n"
        << "  <users><default><password></password><networks><ip>127.0.0.1</ip></networks>"
        << "<profile>default</profile><quota>default</quota></default></users>\n"
        << "  <quotas><default></default></quotas>\n</yandex>\n";
    const std::string config_arg = "--config-file=" + (dir_ / "config.xml").string();
    const std::string log_path = (dir_ / "server.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child performs these actions in the order they were added: descriptor 1 must already be
    // the log when 2 is made a copy of it, or errors would go to the parent's output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, d.c_str());
    char* argv[] = {const_cast<char*>(server), const_cast<char*>(config_arg.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, server, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        why = "cannot start clickhouse-server";
        // The destructor signals any positive pid, and a failed spawn leaves this value
        // unspecified.
        pid_ = -1;
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // With WNOHANG the call returns 0 while the child runs. Getting the pid back means it has
        // exited and been reaped, so pid_ is cleared to keep the destructor from signalling a
        // number the system may reuse.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why = "clickhouse-server exited at start; see its log";
            return false;
        }
        try {
            // Until the server listens, the refused connection comes out of query as an exception;
            // it is swallowed and the next attempt follows 50 ms later.
            if (query("SELECT 1").first == 200) return true;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why = "clickhouse-server did not answer within 20 s";
    return false;
}

ClickHouseServer::~ClickHouseServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Waits for the exit before the directory is removed, so the server is no longer writing
        // files there.
        waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string ClickHouseServer::load_sql_file(const std::string& path) const {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string schema = ss.str();
    std::string errors;
    std::size_t pos = 0;
    while (pos < schema.size()) {
        std::size_t end = schema.find(";\n", pos);
        if (end == std::string::npos) end = schema.size();
        std::string stmt = schema.substr(pos, end - pos);
        // Skips the ";" and the newline. For "A;\nB" the first cut ends at 1 and the next starts
        // at 3; B has no terminator, so its end is the size, 4, and pos becomes 6, which ends the
        // loop.
        pos = end + 2;
        std::string sql;
        std::istringstream lines(stmt);
        for (std::string l; std::getline(lines, l);)
            if (l.rfind("--", 0) != 0) sql += l + "\n";
        // A piece that held nothing but comments or blank lines is not sent.
        if (sql.find_first_not_of(" \n") == std::string::npos) continue;
        auto [status, reply] = query(sql);
        if (status != 200) errors += reply;
    }
    return errors;
}

std::pair<unsigned, std::string> ClickHouseServer::query(std::string sql, std::string target) const {
    asio::io_context io;
    auto f = asio::co_spawn(io, http_post(port_, std::move(target), std::move(sql)), asio::use_future);
    io.run();
    // Rethrows whatever the coroutine threw, such as a refused connection, which start depends on
    // while it polls.
    return f.get();
}

}  // namespace zarvex::test
