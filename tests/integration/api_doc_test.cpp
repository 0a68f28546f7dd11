// The self-description routes of the real binary: the service index, the API document
// (checked by an independent OpenAPI validator), the reference page and its embedded
// script, and the page rendered by headless Chromium with nothing fetched from outside.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "core/json/writer.hpp"
#include "core/random.hpp"
#include "gateway/api_doc/openapi_document.hpp"
#include "gateway/auth/key_digest.hpp"
#include "integration/gateway_fixture.hpp"

using namespace zarvex::test;
using namespace std::chrono_literals;

namespace {

// Binary mode keeps every byte, which the comparison with the script bundle needs. A file that
// can't be opened gives an empty string, not an error, so a caller that depends on the content
// must check for that itself.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The first executable of that name on PATH; empty when none.
std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return {};
    std::istringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry between two colons makes the candidate the bare name, which is then
        // looked up in the current directory.
        const auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// Each test gets its own directory, port and gateway process. SetUp writes the config before it
// starts the process and waits for an answer; the helpers then turn served replies into files that
// command-line validators can read.
class ApiDocRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("zarvex-doc-" + zarvex::core::random_hex(8));
        std::filesystem::create_directories(dir_);
        port_ = free_loopback_port();
        // Keys are required, so these routes answering proves they need none. The second key
        // is user-owned, as the MCP routes require.
        const auto config = dir_ / "zarvex.toml";
        // The temporary stream closes at the end of this statement, so the whole config is on disk
        // before the process starts. The second entry stores only a digest; the tests send the
        // plain key sk-doc-owner.
        std::ofstream(config) << "[[virtual_keys]]\nkey = \"sk-doc-test\"\n"
                              << "[[db_virtual_keys]]\nkey_hash = \"" << zarvex::gateway::auth::compute_key_digest("", "sk-doc-owner")
                              << "\"\nid = \"k-owner\"\norg_id = \"org\"\nuser_id = \"u1\"\n";
        gateway_ = std::make_unique<GatewayProcess>(
            dir_, std::vector<std::string>{"--config", config.string(), "--host", "127.0.0.1", "--port",
                                           std::to_string(port_)},
            std::vector<std::pair<std::string, std::string>>{});
        // The port may not accept connections yet when the constructor returns, so the health
        // route is polled. A failed assertion here skips the test body but still runs TearDown,
        // and the log shows why the process didn't answer.
        ASSERT_TRUE(eventually([&] { return http_get(port_, "/healthz", 500ms).has_value(); })) << gateway_->log();
    }
    void TearDown() override {
        // The process goes first because it was given this directory. The error_code overload
        // keeps a failed removal from throwing out of TearDown.
        gateway_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // There is no trailing slash, so the value can be compared directly with the initiator origins
    // in Chromium's network log.
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The served document in a file of the test's directory.
    std::filesystem::path served_document() {
        // A function that returns a value can't use ASSERT, so a missing reply is recorded as a
        // failure and an empty file is written. Callers assert !HasFailure() before they use the
        // path.
        auto doc = http_get(port_, "/openapi.json");
        EXPECT_TRUE(doc);
        const auto file = dir_ / "openapi.json";
        std::ofstream(file) << (doc ? doc->body : std::string());
        return file;
    }
    // The folder of the Node validators; fails the test when they are not installed.
    static std::string validator_tool() {
        const std::string tool = std::string(ZARVEX_SOURCE_DIR) + "/tests/tools/openapi-validator";
        EXPECT_TRUE(std::filesystem::exists(tool + "/node_modules")) << "run scripts/setup.sh (npm ci in " << tool << ")";
        return tool;
    }

    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<GatewayProcess> gateway_;
};

TEST_F(ApiDocRoutes, IndexDocumentPageAndScript) {
    auto index = http_get(port_, "/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_EQ(index->headers["content-type"], "application/json");
    // Compared as exact text, so key order and the absence of spaces count too. The first literal
    // has 84 characters and the second 45, which gives the 129 checked below.
    EXPECT_EQ(index->body,
              R"({"docs":"/docs","health":"/healthz","models":"/v1/models","openapi":"/openapi.json",)"
              R"("service":"zarvex-gateway","version":"0.1.0"})");
    EXPECT_EQ(index->body.size(), 129u);

    auto doc = http_get(port_, "/openapi.json");
    // Two fetches must give identical bytes, so the document can't contain anything that changes
    // between requests. It must also equal what the builder linked into this test produces.
    auto again = http_get(port_, "/openapi.json");
    ASSERT_TRUE(doc && again);
    EXPECT_EQ(doc->status, 200);
    EXPECT_EQ(doc->headers["content-type"], "application/json");
    EXPECT_EQ(doc->body, again->body);
    EXPECT_EQ(doc->body, zarvex::core::json::to_text(zarvex::gateway::api_doc::build_openapi_document()));

    auto page = http_get(port_, "/docs");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->headers["content-type"], "text/html; charset=utf-8");
    // Both the script and the document are named by paths on the gateway itself, and the default
    // fonts are off.
    EXPECT_NE(page->body.find(R"(src="/docs/scalar.js")"), std::string::npos);
    EXPECT_NE(page->body.find(R"({"url":"/openapi.json","withDefaultFonts":false})"), std::string::npos);

    auto script = http_get(port_, "/docs/scalar.js", 10s);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_EQ(script->headers["content-type"], "application/javascript");
    EXPECT_EQ(script->headers.count("cache-control"), 0u);
    const std::string bundle = read_file(std::filesystem::path(ZARVEX_SOURCE_DIR) /
                                         "web/api-reference/node_modules/@scalar/api-reference/dist/browser/standalone.js");
    // A missing bundle reads as an empty string, which would equal an empty reply, so this must be
    // checked before the comparison.
    ASSERT_FALSE(bundle.empty());
    // EXPECT_TRUE on the comparison makes a mismatch print two sizes instead of two whole scripts.
    EXPECT_TRUE(script->body == bundle) << "served " << script->body.size() << " bytes, bundle " << bundle.size();
}

TEST_F(ApiDocRoutes, DocumentPassesAnIndependentValidator) {
    const auto file = served_document();
    const std::string tool = validator_tool();
    ASSERT_FALSE(HasFailure());
    const auto out = dir_ / "validator.txt";
    // The error stream is redirected after the output stream, so both land in the file and the
    // assertions below can show them.
    const std::string cmd = "node " + tool + "/validate.mjs " + file.string() + " > " + out.string() + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << read_file(out);
    // The counts are exact: adding or removing a path or operation in the document means changing
    // this line as well.
    EXPECT_EQ(read_file(out), "valid 3.1: 17 paths, 22 operations\n");
}

// The refusals the gateway really sends match the error schema its own document gives for
// them, absent code and param (null) included.
TEST_F(ApiDocRoutes, RealErrorBodiesMatchTheDocumentedSchema) {
    const auto doc_file = served_document();
    const std::string tool = validator_tool();
    ASSERT_FALSE(HasFailure());
    // The target is what is really requested, while the documented path is the template under
    // which the document lists it, such as /v1/responses/resp_unknown against
    // /v1/responses/{response_id}.
    struct Case {
        std::string method, target, documented_path, documented_method;
        std::vector<std::string> headers;
        std::string body;
        int status;
    };
    const std::string json = "Content-Type: application/json";
    // The first case sends no key and is refused with 401. The other two send a configured key, so
    // they get past authentication and fail on the unknown name with 404.
    const Case cases[] = {
        {"POST", "/v1/chat/completions", "/v1/chat/completions", "post", {json},
         R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", 401},
        {"GET", "/v1/responses/resp_unknown", "/v1/responses/{response_id}", "get",
         {"Authorization: Bearer sk-doc-test"}, "", 404},
        {"GET", "/mcp/unknown", "/mcp/{server}", "get", {"Authorization: Bearer sk-doc-owner"}, "", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto reply = raw_request(port_, c.method, c.target, c.headers, c.body);
        // Fatal, because the status also selects the schema: a body with another status would be
        // checked against the wrong one.
        ASSERT_EQ(reply.status, c.status) << reply.body;
        const auto body_file = dir_ / "body.json";
        std::ofstream(body_file) << reply.body;
        const auto out = dir_ / "body-validator.txt";
        // The quotes keep the shell from interpreting the braces of the path template. The output
        // files are overwritten for each case.
        const std::string cmd = "node " + tool + "/validate-body.mjs " + doc_file.string() + " '" + c.documented_path +
                                "' " + c.documented_method + " " + std::to_string(c.status) + " " + body_file.string() +
                                " > " + out.string() + " 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << reply.body << "\n" << read_file(out);
    }
}

// The page renders the operations from its embedded script; every request the page makes
// goes to the gateway, and outside names do not even resolve.
TEST_F(ApiDocRoutes, PageRendersInHeadlessChromium) {
    const std::string chromium = find_on_path("chromium");
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    const auto artifacts = std::filesystem::path(ZARVEX_BINARY_DIR) / "test-artifacts";
    std::filesystem::create_directories(artifacts);
    // The first argument names the profile and the error file, so the two runs share neither. The
    // second may contain a redirection even though the URL follows it, since the shell accepts
    // redirections anywhere in a command.
    const auto run = [&](const std::string& what, const std::string& extra) {
        // When the 120 seconds run out, timeout exits with a non-zero status, so a hanging browser
        // fails the test. The virtual time budget lets the page's script load and render before
        // the DOM or picture is taken.
        std::string cmd = "timeout 120 " + chromium +
                          " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                          " --disable-component-update --disable-sync --user-data-dir=" +
                          (dir_ / ("profile-" + what)).string() +
                          " \"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1\" --virtual-time-budget=20000 ";
        // Chromium refuses to start as root with its sandbox on.
        if (::geteuid() == 0) cmd += "--no-sandbox ";
        cmd += extra + " " + origin() + "/docs 2> " + (dir_ / ("chromium-" + what + ".err")).string();
        return std::system(cmd.c_str());
    };
    const auto dom_file = dir_ / "dom.html";
    const auto net_log = dir_ / "net.json";
    ASSERT_EQ(run("dom", "--dump-dom --log-net-log=" + net_log.string() + " > " + dom_file.string()), 0)
        << read_file(dir_ / "chromium-dom.err");
    const std::string dom = read_file(dom_file);
    // These texts are looked for in the DOM after scripts have run, so they show that the document
    // was fetched and rendered, not merely that the page loaded.
    for (const char* rendered : {"Liveness probe", "OpenAI chat completions", "Anthropic Messages (streaming supported)",
                                 "List the public model names this gateway serves", "Send an authenticated MCP message"})
        EXPECT_NE(dom.find(rendered), std::string::npos) << rendered;

    // Requests whose initiator is the page's origin: all to the gateway, the script and the
    // document among them.
    const auto log = zarvex::core::json::Value::parse(read_file(net_log), nullptr, false);
    ASSERT_FALSE(log.is_discarded());
    // The log carries its own table of event numbers. Reading the number from there keeps the test
    // independent of the Chromium release.
    const auto start_job = log["constants"]["logEventTypes"]["URL_REQUEST_START_JOB"];
    std::set<std::string> page_requests;
    for (const auto& event : log["events"]) {
        if (event["type"] != start_job || !event.contains("params")) continue;
        const auto& params = event["params"];
        if (params.value("initiator", "") != origin()) continue;
        const std::string url = params.value("url", "");
        // A starts-with test. The added slash matters: without it, port 4000 would also accept a
        // URL on port 40001.
        EXPECT_EQ(url.rfind(origin() + "/", 0), 0u) << url;
        page_requests.insert(url);
    }
    EXPECT_TRUE(page_requests.count(origin() + "/docs/scalar.js"));
    EXPECT_TRUE(page_requests.count(origin() + "/openapi.json"));

    const auto shot = artifacts / "docs-page.png";
    // The artifacts folder outlives the test, so a picture from an earlier run would otherwise
    // satisfy the existence check below.
    std::filesystem::remove(shot);
    EXPECT_EQ(run("shot", "--window-size=1280,1600 --screenshot=" + shot.string()), 0)
        << read_file(dir_ / "chromium-shot.err");
    EXPECT_TRUE(std::filesystem::exists(shot));
}

}  // namespace
