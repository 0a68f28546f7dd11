// Loading the configuration file: tiers, collisions, read-only models, slugs, CA bundles.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/config/ca_bundles.hpp"
#include "core/config/loading.hpp"
#include "core/config/slug.hpp"
#include "core/config/toml_value.hpp"

namespace zarvex::core::config {
namespace {

// "ok" or the display text of the error.
std::string outcome(const Result<GatewayConfig>& r) { return r ? std::string("ok") : r.error().display(); }

std::vector<std::string> names(const std::vector<ProviderConfig>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.name);
    return out;
}
std::vector<std::string> group_names(const std::vector<ProviderGroupConfig>& gs) {
    std::vector<std::string> out;
    for (const auto& g : gs) out.push_back(g.name);
    return out;
}
std::vector<std::string> models(const std::vector<ModelRoute>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.model);
    return out;
}

using V = std::vector<std::string>;

class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
        ::unsetenv(name);
    }
    ~EnvGuard() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    void set(const std::string& v) { ::setenv(name_, v.c_str(), 1); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

constexpr const char* kP = "kind = \"openai\"\napi_base = \"https://api.openai.com\"\n";

TEST(ParseConfig, TiersAndModels) {
    struct Case {
        std::string text;
        V providers, provider_defaults, groups, group_defaults, routes, model_defaults;
    };
    const std::string p = kP;
    const Case cases[] = {
        {"", {}, {}, {}, {}, {}, {}},
        {"providers = []\nprovider_groups = []", {}, {}, {}, {}, {}, {}},
        {"[providers]\n[provider_groups]", {}, {}, {}, {}, {}, {}},
        {"[[providers]]\nname = \"a\"\n" + p + "[[providers]]\nname = \"b\"\n" + p, {"a", "b"}, {}, {}, {}, {}, {}},
        {"[[providers.readonly]]\nname = \"a\"\n" + p + "[[providers.default]]\nname = \"b\"\n" + p +
             "[providers.extra]\nx = 1\n",
         {"a"}, {"b"}, {}, {}, {}, {}},
        // A top-level provider_defaults key is read, then replaced by the tiers.
        {"[[provider_defaults]]\nname = \"z\"\n" + p, {}, {}, {}, {}, {}, {}},
        {"[[provider_groups.readonly]]\nname = \"g\"\n[[provider_groups.default]]\nname = \"h\"\n", {}, {}, {"g"}, {"h"},
         {}, {}},
        {"[[provider_groups]]\nname = \"g\"\n", {}, {}, {"g"}, {}, {}, {}},
        {"[[routes]]\nmodel = \"a\"\n[[routes]]\nmodel = \"b\"\n[[models.readonly]]\nmodel = \"c\"\n"
         "[[models.readonly]]\nmodel = \"d\"\n[[models.default]]\nmodel = \"e\"\n",
         {}, {}, {}, {}, {"a", "b", "c", "d"}, {"e"}},
        // Two read-only providers with one key, or two defaults with one key, pass.
        {"[[providers.readonly]]\nname = \"A\"\n" + p + "[[providers.readonly]]\nname = \"a\"\n" + p +
             "[[providers.default]]\nname = \"x\"\n" + p + "[[providers.default]]\nname = \"X\"\n" + p,
         {"A", "a"}, {"x", "X"}, {}, {}, {}, {}},
        // Slugs are compared exactly: "Alpha" is not the key "alpha".
        {"[[providers.readonly]]\nname = \"Alpha\"\n" + p + "[[providers.default]]\nname = \"d\"\nslug = \"Alpha\"\n" + p,
         {"Alpha"}, {"d"}, {}, {}, {}, {}},
        // Route models are exact too.
        {"[[routes]]\nmodel = \"M1\"\n[[models.readonly]]\nmodel = \"m1\"\n[[models.default]]\nmodel = \"m2\"\n", {}, {},
         {}, {}, {"M1", "m1"}, {"m2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_config(c.text);
        ASSERT_EQ(outcome(r), "ok");
        EXPECT_EQ(names(r->providers), c.providers);
        EXPECT_EQ(names(r->provider_defaults), c.provider_defaults);
        EXPECT_EQ(group_names(r->provider_groups), c.groups);
        EXPECT_EQ(group_names(r->provider_group_defaults), c.group_defaults);
        EXPECT_EQ(models(r->routes), c.routes);
        EXPECT_TRUE(r->models.readonly.empty());
        EXPECT_EQ(models(r->models.default_), c.model_defaults);
    }
}

TEST(ParseConfig, EmptyFileIsTheDefault) {
    auto r = parse_config("");
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r == default_gateway_config());
    auto unknown = parse_config("[Server]\nport = 1\n[servers]\nx = 2\n");
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(*unknown == default_gateway_config());
    auto policy = parse_config("unpriced_policy = \"warn\"");
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->unpriced_policy, UnpricedPolicy::Warn);
}

TEST(ParseConfig, Errors) {
    const std::string p = kP;
    const std::pair<std::string, std::string> cases[] = {
        {"providers = \"x\"", "config error: expected an array or a { readonly, default } table"},
        {"provider_groups = 3", "config error: expected an array or a { readonly, default } table"},
        {"[[providers.default]]\nname = \"My OpenAI\"\n" + p + "[[providers.readonly]]\nname = \"r\"\nslug = \"my-openai\"\n" + p,
         "config error: providers.default slug 'my-openai' collides with a readonly provider"},
        {"[[provider_groups.readonly]]\nname = \"Team A\"\n[[provider_groups.default]]\nname = \"x\"\nslug = \"team-a\"\n",
         "config error: provider_groups.default slug 'team-a' collides with a readonly group"},
        {"[[routes]]\nmodel = \"m1\"\n[[models.readonly]]\nmodel = \"m1\"\n",
         "config error: models.readonly model 'm1' duplicates an existing route"},
        {"[[models.readonly]]\nmodel = \"m1\"\n[[models.readonly]]\nmodel = \"m1\"\n",
         "config error: models.readonly model 'm1' duplicates an existing route"},
        {"[[routes]]\nmodel = \"m1\"\n[[models.default]]\nmodel = \"m1\"\n",
         "config error: models.default model 'm1' conflicts with a read-only/config route"},
        {"[[models.readonly]]\nmodel = \"m1\"\n[[models.default]]\nmodel = \"m1\"\n",
         "config error: models.default model 'm1' conflicts with a read-only/config route"},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(outcome(parse_config(text)), want);
    }
    // Type, missing-field and unknown-variant errors are laid out as syntax errors are, at
    // the value read (a missing field at its table).
    struct Located {
        std::string text;
        std::size_t line;
        std::size_t column;
        std::string message;
    };
    const Located located[] = {
        {"[providers.readonly]\nname = \"a\"\n" + p, 1, 1, "invalid type: map, expected a sequence\nin `providers.readonly`"},
        {"[[providers]]\nkind = \"openai\"\napi_base = \"x\"\n", 1, 1, "missing field `name`\nin `providers`"},
        {"[server]\nport = \"x\"\n", 2, 8, "invalid type: string \"x\", expected u16\nin `server.port`"},
        {"[[models]]\nmodel = \"a\"\n", 1, 1, "invalid type: map, expected a sequence\nin `models`"},
        {"models = 1", 1, 10, "invalid type: integer `1`, expected struct ModelTiersConfig\nin `models`"},
        {"provider_defaults = 1", 1, 21, "invalid type: integer `1`, expected a sequence\nin `provider_defaults`"},
        {"unpriced_policy = \"never\"", 1, 19,
         "unknown variant `never`, expected one of `ignore`, `warn`, `block`\nin `unpriced_policy`"},
        {"[server]\nport = 1\n[cache]\nenabled = 1\n", 4, 11, "invalid type: integer `1`, expected a boolean\nin `cache.enabled`"},
    };
    for (const auto& c : located) {
        SCOPED_TRACE(c.text);
        auto r = parse_config(c.text);
        ASSERT_FALSE(r);
        const TomlError* e = r.error().toml_error();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->line, c.line);
        EXPECT_EQ(e->column, c.column);
        EXPECT_EQ(r.error().display(), "toml parse error: " + format_toml_error(c.text, c.line, c.column, c.message));
        EXPECT_EQ(e->message.rfind("TOML parse error at line " + std::to_string(c.line) + ", column " +
                                       std::to_string(c.column) + "\n",
                                   0),
                  0u);
    }
    // The first malformed section by key order is the one reported.
    auto both = parse_config("[server]\nport = \"x\"\n[cache]\nenabled = 1\n");
    ASSERT_FALSE(both);
    EXPECT_NE(both.error().display().find("in `cache.enabled`"), std::string::npos) << both.error().display();
    auto syntax = parse_config("[server\n");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().kind(), CoreError::Kind::Toml);
    EXPECT_EQ(syntax.error().display().rfind("toml parse error: TOML parse error at line 1", 0), 0u);
}

TEST(DeriveSlug, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"My OpenAI", "my-openai"},
        {"--Foo  Bar--", "foo-bar"},
        {"\xC3\x9Cn\xC3\xAF" "code", "n-code"},
        {"***", ""},
        {std::string(70, 'a'), std::string(63, 'a')},
        {std::string(62, 'a') + " b", std::string(62, 'a') + "-"},
        {"\xE2\x84\xAA" "elvin", "kelvin"},
        {"A1_b2", "a1-b2"},
        {"", ""},
    };
    for (const auto& [name, slug] : cases) EXPECT_EQ(derive_slug(name), slug) << name;
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("zarvex-loading-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& content) {
        const auto p = dir_ / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        out << content;
        out.close();
        // A short write (a full disk) would turn a size test into a content test.
        EXPECT_TRUE(out.good()) << "cannot write " << p;
        EXPECT_EQ(std::filesystem::file_size(p), content.size()) << p;
        return p.string();
    }
    // A file of the given size that takes no disk space: every byte is a hole.
    std::string sparse(const std::string& name, std::uintmax_t size) {
        const auto p = dir_ / name;
        std::ofstream(p, std::ios::binary).close();
        std::filesystem::resize_file(p, size);
        return p.string();
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

// A well-formed CERTIFICATE section; its bytes are not parsed as a certificate.
constexpr const char* kCert = "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQ==\n-----END CERTIFICATE-----\n";
constexpr const char* kKey = "-----BEGIN PRIVATE KEY-----\nAAECAwQFBgcICQ==\n-----END PRIVATE KEY-----\n";

using LoadConfig = TempDir;

TEST_F(LoadConfig, FileErrors) {
    EnvGuard env(kCaBundleEnv);
    auto missing = load_config(path("none.toml"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), CoreError::Kind::Io);
    EXPECT_EQ(missing.error().display(), "io error: No such file or directory");
    auto bad_utf8 = load_config(write("bad.toml", "x = \"\xFF\"\n"));
    ASSERT_FALSE(bad_utf8);
    EXPECT_EQ(bad_utf8.error().kind(), CoreError::Kind::Io);
    auto ok = load_config(write("ok.toml", "[server]\nport = 8080\n"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->server.port, 8080);
}

TEST_F(LoadConfig, FilesOverTheSizeLimitAreRefused) {
    EnvGuard env(kCaBundleEnv);
    // Refused by its size alone, before a byte is read.
    auto refused = load_config(sparse("big.toml", kMaxConfigFileBytes + 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::Io);
    EXPECT_EQ(refused.error().io_error()->code, EFBIG);
    EXPECT_EQ(refused.error().display(), "io error: file is larger than the limit of 16 MiB");
    const std::string limit = write("limit.toml", "#" + std::string(kMaxConfigFileBytes - 2, 'x') + "\n");
    auto at_limit = load_config(limit);
    EXPECT_TRUE(at_limit) << at_limit.error().display().substr(0, 200);
    std::filesystem::remove(limit);
    // A file with no end is bounded as it is read.
    auto endless = load_config("/dev/zero");
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().io_error()->code, EFBIG);

    const std::string bundle = sparse("big.pem", kMaxCaBundleBytes + 1);
    EXPECT_EQ(load_ca_bundle_file(bundle),
              "CA bundle '" + bundle + "' cannot be read: file is larger than the limit of 16 MiB");
}

TEST_F(LoadConfig, CaBundles) {
    EnvGuard env(kCaBundleEnv);
    const std::string good = write("certs/ca.pem", std::string(kCert) + kCert);
    const std::string key_only = write("key.pem", kKey);
    const std::string empty = write("empty.pem", "");
    const std::string truncated = write("trunc.pem", std::string(kCert) + kCert + "-----BEGIN CERTIFICATE-----\nAAEC\n");
    const std::string missing = path("missing.pem");
    const std::string p = kP;

    EXPECT_EQ(load_ca_bundle_file(good), std::nullopt);
    EXPECT_EQ(load_ca_bundle_file(key_only), "CA bundle '" + key_only + "' contains no PEM certificates");
    EXPECT_EQ(load_ca_bundle_file(empty), "CA bundle '" + empty + "' contains no PEM certificates");
    auto t = load_ca_bundle_file(truncated);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->rfind("CA bundle '" + truncated + "' contains malformed PEM: ", 0), 0u) << *t;
    EXPECT_EQ(load_ca_bundle_file(missing), "CA bundle '" + missing + "' cannot be read: No such file or directory");

    // One global missing file and two providers without their own list: one message.
    const std::string one = "[tls]\nca_bundles = ['" + missing + "']\n[[providers]]\nname = \"a\"\n" + p +
                            "[[providers]]\nname = \"b\"\n" + p;
    EXPECT_EQ(outcome(load_config(write("one.toml", one))),
              "config error: invalid CA bundle configuration: CA bundle '" + missing +
                  "' cannot be read: No such file or directory");

    // A provider's own empty list takes no bundle; default-tier providers are not looked at.
    const std::string own = "[tls]\nca_bundles = ['" + good + "']\n[[providers.readonly]]\nname = \"a\"\nca_bundles = []\n" +
                            p + "[[providers.default]]\nname = \"d\"\nca_bundles = ['" + missing + "']\n" + p;
    auto loaded = load_config(write("own.toml", own));
    ASSERT_EQ(outcome(loaded), "ok");
    EXPECT_TRUE(ca_bundle_from_env(*loaded, loaded->providers[0]).empty());

    // Paths are compared by component: certs//ca.pem is checked once with certs/ca.pem.
    GatewayConfig c;
    c.tls.ca_bundles = {path("m1.pem"), path("m2.pem"), path("m1.pem")};
    ProviderConfig prov;
    prov.name = "x";
    prov.ca_bundles = std::vector<std::string>{path("m2.pem"), dir_.string() + "//m2.pem"};
    c.providers.push_back(prov);
    auto problems = resolve_ca_bundles(c);
    ASSERT_TRUE(problems);
    EXPECT_EQ(*problems, (V{"CA bundle '" + path("m2.pem") + "' cannot be read: No such file or directory",
                            "CA bundle '" + path("m1.pem") + "' cannot be read: No such file or directory"}));

    // The environment replaces the global list, for providers and for the global check.
    env.set(good);
    c.providers.clear();
    ProviderConfig plain;
    plain.name = "y";
    c.providers.push_back(plain);
    EXPECT_EQ(ca_bundle_from_env(c, plain), V{good});
    EXPECT_EQ(resolve_ca_bundles(c), std::nullopt);
    env.set("");
    EXPECT_EQ(outcome(load_config(write("empty_env.toml", ""))),
              "config error: invalid CA bundle configuration: CA bundle '' cannot be read: No such file or directory");
}

}  // namespace
}  // namespace zarvex::core::config
