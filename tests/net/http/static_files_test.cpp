#include <filesystem>
#include <fstream>

#include "net/http/static_files.hpp"
#include "net/http/harness.hpp"

namespace zarvex::net::http::testing {
namespace {

namespace fs = std::filesystem;

class StaticFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("zarvex-static-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(base_ / "root" / "assets");
        write(base_ / "secret.txt", "outside the root");
        write(base_ / "root" / "index.html", "<html></html>");
        write(base_ / "root" / "assets" / "app.js", "console.log(1)");
        big_ = std::string(200 * 1024 + 7, 'q');
        write(base_ / "root" / "big.bin", big_);
    }
    void TearDown() override { fs::remove_all(base_); }

    static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

    std::unique_ptr<TestServer> serve(bool with_pool) {
        auto srv_holder = std::make_shared<TestServer*>(nullptr);
        Router r;
        StaticFilesOptions o;
        o.root = base_ / "root";
        o.fallback = [](Request& req) { return ready(Response::text(Status::ok, "fallback " + std::string(req.path()))); };
        auto pool = std::make_shared<boost::asio::thread_pool>(1);
        if (with_pool) o.blocking = pool.get();
        pools_.push_back(pool);
        r.fallback(static_files(std::move(o)));
        return std::make_unique<TestServer>(std::move(r));
    }

    fs::path base_;
    std::string big_;
    std::vector<std::shared_ptr<boost::asio::thread_pool>> pools_;
};

TEST_F(StaticFilesTest, ServesFilesWithTypesAndChunks) {
    for (bool pool : {false, true}) {
        SCOPED_TRACE(pool ? "blocking pool" : "inline reads");
        auto srv = serve(pool);
        Client c(srv->port());
        auto res = c.request(get("/assets/app.js"));
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body(), "console.log(1)");
        EXPECT_EQ(res[bhttp::field::content_type], "text/javascript");
        EXPECT_FALSE(res[bhttp::field::last_modified].empty());

        res = c.request(get("/big.bin"));
        EXPECT_EQ(res[bhttp::field::content_length], std::to_string(big_.size()));
        EXPECT_EQ(res[bhttp::field::content_type], "application/octet-stream");
        EXPECT_EQ(res.body(), big_);

        res = c.request(get("/index.html", "If-Modified-Since: " + std::string(res[bhttp::field::last_modified]) + "\r\n"));
        EXPECT_EQ(res.result_int(), 304);

        res = c.request("HEAD /index.html HTTP/1.1\r\nHost: x\r\n\r\n", true);
        EXPECT_EQ(res[bhttp::field::content_length], "13");
        EXPECT_EQ(res[bhttp::field::content_type], "text/html");

        res = c.request("POST /settings HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(res.result_int(), 405);
        EXPECT_EQ(res[bhttp::field::allow], "GET,HEAD");
        EXPECT_EQ(res.body(), "");

        // Directories and missing files go to the fallback.
        EXPECT_EQ(c.request(get("/")).body(), "fallback /");
        EXPECT_EQ(c.request(get("/assets")).body(), "fallback /assets");
        EXPECT_EQ(c.request(get("/assets/")).body(), "fallback /assets/");
        EXPECT_EQ(c.request(get("/settings/keys")).body(), "fallback /settings/keys");
    }
}

TEST_F(StaticFilesTest, TraversalAttemptsNeverLeaveTheRoot) {
    auto srv = serve(false);
    const char* attempts[] = {
        "/../secret.txt",
        "/assets/../../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E/secret.txt",
        "/.%2e/secret.txt",
        "/assets/%2e%2e/%2e%2e/secret.txt",
        "/..%2fsecret.txt",
        "/assets%2f..%2f..%2fsecret.txt",
        "/..%5csecret.txt",
        "/..\\secret.txt",
        "/assets/app.js%00.png",
        "/%00",
        "//../secret.txt",
    };
    for (const char* path : attempts) {
        SCOPED_TRACE(path);
        Client c(srv->port());
        auto res = c.request(get(path));
        EXPECT_NE(res.body(), "outside the root");
        EXPECT_EQ(res.body().rfind("fallback ", 0), 0u) << res.body();
    }
    // A harmless "." segment still serves the file.
    Client c(srv->port());
    EXPECT_EQ(c.request(get("/./assets/app.js")).body(), "console.log(1)");
}

TEST(StaticFiles, ContentTypes) {
    EXPECT_EQ(content_type_for("a.HTML"), "text/html");
    EXPECT_EQ(content_type_for("x.woff2"), "font/woff2");
    EXPECT_EQ(content_type_for("noext"), "application/octet-stream");
    EXPECT_EQ(content_type_for("archive.tar.unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace zarvex::net::http::testing
