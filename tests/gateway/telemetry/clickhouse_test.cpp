// The request-log writer against a real ClickHouse server: the fixture starts
// clickhouse-server on a free loopback port in a temporary directory, loads
// schema/clickhouse.sql, and the writer inserts through a small loopback HTTP transport
// written here with Beast; the rows are read back with SELECT.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "gateway/telemetry/clickhouse_transport.hpp"
#include "gateway/telemetry/request_log_writer.hpp"

// POSIX leaves this declaration to the program. It stays outside the namespaces, as inside them it
// would name a different variable; posix_spawn passes it on so that the server inherits the test's
// environment.
extern char** environ;

namespace zarvex::gateway::telemetry {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Debian installs the server under /usr/sbin; other layouts use /usr/bin.
const char* server_binary() {
    // The first path that can be executed wins. A null result makes start() fail, which skips the
    // tests instead of failing them.
    for (const char* p : {"/usr/sbin/clickhouse-server", "/usr/bin/clickhouse-server"})
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

// Sends one POST on a fresh connection and returns status and body. An HTTP error comes back as a
// status, while a failed connect, write or read throws. The strings are taken by value because a
// coroutine may outlive the caller's arguments.
asio::awaitable<std::pair<unsigned, std::string>> http_post(std::uint16_t port, std::string target, std::string body) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // The deadline is set once and not renewed, so connect, write and read share the same 15
    // seconds.
    stream.expires_after(std::chrono::seconds(15));
    co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = std::move(body);
    // This derives Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    co_await http::async_write(stream, req, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    co_await http::async_read(stream, buffer, res, asio::use_awaitable);
    co_return std::pair<unsigned, std::string>{res.result_int(), res.body()};
}

std::uint16_t free_port() {
    asio::io_context io;
    // Binding to port 0 lets the kernel choose an unused port. The acceptor closes on return,
    // which frees the port for the server to bind.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

// Owns the server process and its temporary directory. start() has to succeed before query() is of
// use, and the destructor cleans up after any outcome of start(), including a partial one.
class ClickHouseServer {
public:
    // Returns true only once the server has answered a statement with 200. On false, the reason is
    // in why, and the fixture shows it as its skip message.
    bool start(std::string& why) {
        const char* server = server_binary();
        if (server == nullptr) {
            why = "clickhouse-server is not installed";
            return false;
        }
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zarvex-clickhouse-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            why = "cannot make a temporary directory";
            return false;
        }
        // Stored before any later step can fail, so that the destructor removes the directory on
        // the error paths too.
        dir_ = tmpl;
        port_ = free_port();
        const std::string d = dir_.string();
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the server is spawned. All paths lie under the new directory, which keeps the run apart
        // from any installed server's data.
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
        // argv points into this string, so it needs a named variable that lives until posix_spawn
        // has returned.
        const std::string config_arg = "--config-file=" + (dir_ / "config.xml").string();
        const std::string log_path = (dir_ / "server.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The actions run in the order they were added. Descriptor 1 must already be the log when
        // it is duplicated onto 2, or stderr would go to the test's own stdout.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addchdir_np(&actions, d.c_str());
        char* argv[] = {const_cast<char*>(server), const_cast<char*>(config_arg.c_str()), nullptr};
        // posix_spawn returns the error number itself. Zero means that the child exists, not that
        // the server accepts connections, hence the polling below.
        const int rc = posix_spawn(&pid_, server, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            why = "cannot start clickhouse-server";
            // The value left in pid_ after a failed spawn is unspecified; -1 keeps the destructor
            // from signalling it.
            pid_ = -1;
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // With WNOHANG the call returns 0 while the child runs and its pid once it has exited.
            // That also reaps it, so pid_ is cleared: the number may be reused and must not be
            // signalled later.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                why = "clickhouse-server exited at start; see its log";
                return false;
            }
            try {
                // Until the server listens, the refused connection arrives here as an exception,
                // which only means that the loop should try again.
                if (query("SELECT 1").first == 200) return true;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The child is still running here and pid_ keeps its value, so stopping it is left to the
        // destructor.
        why = "clickhouse-server did not answer within 20 s";
        return false;
    }

    ~ClickHouseServer() {
        // The guard matters because kill with -1 would signal every process the user may signal.
        // Waiting for the exit before removing the directory means that the server no longer
        // writes into it.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        // The overload with an error code doesn't throw, as befits a destructor.
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    // One statement, answered synchronously.
    std::pair<unsigned, std::string> query(std::string sql, std::string target = "/") const {
        // Each call has its own context. run() returns when the coroutine has finished, so get()
        // has its result ready and rethrows any exception from http_post.
        asio::io_context io;
        auto f = asio::co_spawn(io, http_post(port_, std::move(target), std::move(sql)), asio::use_future);
        io.run();
        return f.get();
    }

    std::uint16_t port() const { return port_; }

private:
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// JSONEachRow gives one object per line. Any other text, such as a server error message, makes the
// parser throw and so fails the test.
std::vector<nlohmann::json> rows_of(const std::string& each_row) {
    std::vector<nlohmann::json> out;
    std::istringstream in(each_row);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

// One server serves the whole suite, since starting it is slow. The tests write to different
// tables, so neither sees the other's rows and their order doesn't matter.
class ClickHouseRoundTrip : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new ClickHouseServer();
        if (!server_->start(skip_reason_)) return;
        std::ifstream in(std::string(ZARVEX_SOURCE_DIR) + "/schema/clickhouse.sql");
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string schema = ss.str();
        std::size_t pos = 0;
        // Statements are cut at a semicolon followed by a line feed and sent one by one. For
        // "A;\nB" the first end is 1 and the next start 3; the last piece has no terminator, so it
        // runs to the end and pos then passes the size.
        while (pos < schema.size()) {
            std::size_t end = schema.find(";\n", pos);
            if (end == std::string::npos) end = schema.size();
            std::string stmt = schema.substr(pos, end - pos);
            pos = end + 2;
            // Drop comment lines; send what is left.
            std::string sql;
            std::istringstream lines(stmt);
            // Only lines that begin with two dashes are dropped; a comment after SQL on the same
            // line is sent along.
            for (std::string l; std::getline(lines, l);)
                if (l.rfind("--", 0) != 0) sql += l + "\n";
            if (sql.find_first_not_of(" \n") == std::string::npos) continue;
            auto [status, body] = server_->query(sql);
            // Errors are gathered here and reported by SetUp, so a broken schema fails each test
            // with the server's own text.
            if (status != 200) schema_error_ += body;
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // The skip comes first: without a server no schema was loaded, and there is nothing
        // further to check.
        if (!skip_reason_.empty()) GTEST_SKIP() << "ClickHouse round trip skipped: " << skip_reason_;
        ASSERT_EQ(schema_error_, "");
    }

    static inline ClickHouseServer* server_ = nullptr;
    static inline std::string skip_reason_;
    static inline std::string schema_error_;
};

TEST_F(ClickHouseRoundTrip, WriterRowsReadBackWithTheirValues) {
    auto metrics = std::make_shared<MetricsRegistry>();
    asio::io_context io;
    // The guard keeps run() from returning before the writer has posted any work.
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    {
        RequestLogWriterSettings s;
        // Three rows against a batch size of 2 leave one over, so the flush interval has to bring
        // out the last row.
        s.batch_max = 2;
        s.flush_interval = std::chrono::milliseconds(50);
        // The real transport over the platform client; the user name travels as Basic auth.
        net::HttpClientOptions client_options;
        // A proxy set in the environment would otherwise be able to divert the loopback requests.
        client_options.use_environment_proxies = false;
        auto client = net::HttpClient::create(client_options);
        ASSERT_TRUE(client);
        auto transport = HttpClickHouseTransport::create(
            "http://default@127.0.0.1:" + std::to_string(server_->port()) + "/", *client);
        ASSERT_TRUE(transport);
        // The sink and the client leave scope at the end of this block, when rows may still be
        // queued. The wait below shows that they are written all the same.
        RequestLogSink sink = start_request_log_writer(io.get_executor(), *transport, s, metrics);
        RequestLogRow a;
        a.request_id = "req-a";
        a.trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
        a.org_id = "org";
        a.virtual_key_id = "vk";
        a.model = "gpt-4o";
        a.provider = "openai";
        a.target = "gpt-4o-2024";
        a.status = 200;
        a.stream = true;
        a.prompt_tokens = 100;
        a.completion_tokens = 20;
        a.total_tokens = 120;
        a.cache_read_tokens = 40;
        a.cost_usd = 0.0004;
        a.latency_ms = 812;
        a.ttft_ms = 95;
        // Only this row asks for its payloads to be kept, which is why a single row is expected in
        // request_payloads.
        a.capture_payloads = true;
        a.request_payload = capture_payload(R"({"messages":[{"content":"héllo \"quoted\""}],"api_key":"k"})", 32768,
                                            PayloadCaptureLimits{}.redact_fields);
        a.response_payload = capture_payload("data: {\"x\":1}\n\ndata: [DONE]\n\n", 10, {});
        RequestLogRow b;
        b.request_id = "req-b";
        b.model = "claude";
        b.status = 502;
        b.unpriced = true;
        // The text has credentials in a URL and a line feed: the credentials must be masked on the
        // way, and the line feed must survive the JSON insert.
        b.error = "upstream error: connect to https://user:pw@api.example failed\nline two";
        RequestLogRow c;
        c.request_id = "req-c";
        c.status = 499;
        c.error = "client disconnected";
        for (auto* r : {&a, &b, &c}) record_request_outcome(sink, *r);
    }
    // Rows reach the table once the writer has flushed.
    std::string count;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        count = server_->query("SELECT count() FROM request_logs").second;
        // The answer is plain text with a trailing line feed. Rows may come in several inserts, so
        // smaller counts are normal and just lead to another round.
        if (count == "3\n") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The client's idle-connection sweep keeps the context busy: stop it rather than drain it.
    work.reset();
    io.stop();
    // The join comes before the next ASSERT, because a failing ASSERT returns at once and
    // destroying a joinable thread ends the program.
    runner.join();
    ASSERT_EQ(count, "3\n");
    EXPECT_EQ(metrics->get(Counter::logs_dropped_total), 0u);

    // Ordering by request_id makes rows 0, 1 and 2 the rows a, b and c however they were batched.
    // The stamped column checks that ts holds a recent time, although the test never sets one.
    const auto rows = rows_of(server_->query(
        "SELECT request_id, trace_id, org_id, virtual_key_id, model, provider, target, status, stream, cache_hit, "
        "cache_read_tokens, prompt_tokens, completion_tokens, total_tokens, cost_usd, unpriced, latency_ms, ttft_ms, "
        "error, ts > toDateTime('2020-01-01 00:00:00') AS stamped FROM request_logs ORDER BY request_id "
        "FORMAT JSONEachRow").second);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["request_id"], "req-a");
    EXPECT_EQ(rows[0]["trace_id"], "4bf92f3577b34da6a3ce929d0e0e4736");
    EXPECT_EQ(rows[0]["provider"], "openai");
    EXPECT_EQ(rows[0]["target"], "gpt-4o-2024");
    EXPECT_EQ(rows[0]["status"], 200);
    EXPECT_EQ(rows[0]["stream"], 1);
    EXPECT_EQ(rows[0]["cache_hit"], 0);
    EXPECT_EQ(rows[0]["cache_read_tokens"], 40);
    EXPECT_EQ(rows[0]["total_tokens"], 120);
    EXPECT_DOUBLE_EQ(rows[0]["cost_usd"].get<double>(), 0.0004);
    EXPECT_EQ(rows[0]["latency_ms"], 812);
    EXPECT_EQ(rows[0]["ttft_ms"], 95);
    EXPECT_EQ(rows[0]["stamped"], 1);
    EXPECT_EQ(rows[1]["unpriced"], 1);
    EXPECT_EQ(rows[1]["status"], 502);
    EXPECT_EQ(rows[1]["error"], "upstream error: connect to https://***@api.example failed\nline two");
    EXPECT_EQ(rows[2]["status"], 499);

    const auto payloads = rows_of(
        server_->query("SELECT request_id, request_payload, response_payload FROM request_payloads FORMAT JSONEachRow").second);
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0]["request_id"], "req-a");
    // The captured body was parsed and written out again, so its keys come back sorted, with
    // api_key ahead of messages. The accented letter and the escaped quotes are unchanged.
    EXPECT_EQ(payloads[0]["request_payload"], R"({"api_key":"[REDACTED]","messages":[{"content":"héllo \"quoted\""}]})");
    // The limit of 10 counts the characters kept: six for "data: " and four for the brace and the
    // quoted x.
    EXPECT_EQ(payloads[0]["response_payload"], "data: {\"x\"");
}

TEST_F(ClickHouseRoundTrip, HealthEventLinesFitTheirTable) {
    // The insert statement travels in the request target, which leaves the body free for the rows.
    const std::string target = clickhouse_insert_url("", "provider_health_events");
    auto [status, body] = server_->query(
        R"({"target_id":"gpt","provider":"openai","source":"passive","outcome":"ok","status_code":200,"latency_ms":5,"error_kind":null})"
        "\n"
        R"({"target_id":"openai","provider":"openai","source":"probe","outcome":"error","status_code":null,"latency_ms":0,"error_kind":"connect_error"})"
        "\n",
        target);
    ASSERT_EQ(status, 200u) << body;
    // Sorting by target_id puts "gpt" before "openai", so the passive event is row 0 and the probe
    // event row 1.
    const auto rows = rows_of(server_->query(
        "SELECT provider, target_id, toString(source) AS source, toString(outcome) AS outcome, status_code, error_kind "
        "FROM provider_health_events ORDER BY target_id FORMAT JSONEachRow").second);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["target_id"], "gpt");
    EXPECT_EQ(rows[0]["status_code"], 200);
    EXPECT_TRUE(rows[0]["error_kind"].is_null());
    EXPECT_EQ(rows[1]["source"], "probe");
    EXPECT_EQ(rows[1]["outcome"], "error");
    // A null has to come back as null; a 0 here would look like a status the provider had sent.
    EXPECT_TRUE(rows[1]["status_code"].is_null());
    EXPECT_EQ(rows[1]["error_kind"], "connect_error");
}

}  // namespace
}  // namespace zarvex::gateway::telemetry
