// Whole-configuration validation, provider checks, pruning, base URLs and currency.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/config/base_url.hpp"
#include "core/config/currency_checks.hpp"
#include "core/config/loading.hpp"
#include "core/config/provider_validation.hpp"
#include "core/config/pruning.hpp"
#include "core/config/validation.hpp"

namespace zarvex::core::config {
namespace {

using V = std::vector<std::string>;
// Only the currency test uses this, negated. The TOML tables spell infinity and NaN as text, so
// those values also pass through the parser.
constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN compares unequal to everything, itself included, so the tests look at the messages it causes
// and never compare the stored value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns TOML text into a configuration. A parse failure is recorded without ending the test, and a
// default configuration is returned so the remaining rows of a table still run. The parser's
// message is only evaluated when the expectation fails, because r.error() has meaning only then.
GatewayConfig parse(const std::string& text) {
    auto r = parse_config(text);
    EXPECT_TRUE(r) << r.error().display();
    return r ? std::move(*r) : GatewayConfig{};
}

// Flattens the optional result of validate_config into a plain list, so rows can write "no
// problems" as an empty list. The inner check keeps one meaning for each outcome: a valid
// configuration gives nullopt, and a list that is present must hold at least one message.
V problems(const GatewayConfig& c) {
    auto p = validate_config(c);
    if (p) {
        EXPECT_FALSE(p->empty());
    }
    return p ? *p : V{};
}

// Fills in only the three fields that the checks always look at. Key, proxy, cache and override
// settings keep their defaults, so a row has to set them itself before they can influence its
// messages.
ProviderConfig provider(std::string name, ProviderKind kind, std::string api_base) {
    ProviderConfig p;
    p.name = std::move(name);
    p.kind = kind;
    p.api_base = std::move(api_base);
    return p;
}

// The default weight is 1 because a zero weight on a direct route target is itself reported as a
// problem. Pass 0 only to provoke that case.
Target target(std::string provider, std::uint32_t weight = 1) {
    Target t;
    t.provider = std::move(provider);
    t.weight = weight;
    return t;
}

// Leaves variants and cache unset. Tests that need variants pass an empty target list and append
// to the returned route.
ModelRoute route(std::string model, std::vector<Target> targets) {
    ModelRoute r;
    r.model = std::move(model);
    r.targets = std::move(targets);
    return r;
}

// Compares with nullopt directly instead of going through problems(), since that helper would turn
// nullopt and an empty list into the same value.
TEST(ValidateConfig, DefaultHasNoProblems) { EXPECT_EQ(validate_config(default_gateway_config()), std::nullopt); }

// Each row pairs a TOML text with the complete list of expected messages. Lists are compared
// whole, so an extra message, a missing one or a changed order fails the row. Changing the wording
// of a message or the order of the validation steps therefore means updating this table.
TEST(ValidateConfig, ProblemTables) {
    // The tail of a provider table, valid by itself so that only the name can cause a message. It
    // has to follow a [[providers]] header directly, since TOML assigns keys to the table opened
    // last.
    const std::string p = "kind = \"openai\"\napi_base = \"https://api.openai.com\"\n";
    // Three providers named 'a' give two messages, one for each repeat after the first, while 'A'
    // counts as a different name. A name of two spaces is treated as empty, and a route that
    // targets it still gets "unknown provider". The metrics path is compared exactly, so
    // '/V1/models/' does not collide with '/v1/models'. The block timeout is checked even with the
    // queue disabled, whereas capacity and workers matter only when it is enabled. Currency codes
    // match regardless of case: 'eur' is covered by the base 'EUR'.
    const std::pair<std::string, V> cases[] = {
        {"[[providers]]\nname = \"a\"\n" + p + "[[providers]]\nname = \"a\"\n" + p + "[[providers]]\nname = \"a\"\n" + p +
             "[[providers]]\nname = \"A\"\n" + p,
         {"duplicate provider name 'a'", "duplicate provider name 'a'"}},
        {"[[providers]]\nname = \"  \"\n" + p + "[[routes]]\nmodel = \"m\"\ntargets = [{provider = \"  \"}]\n",
         {"provider has an empty name", "route 'm' targets unknown provider '  '"}},
        {"[[routes]]\nmodel = \"m\"\ntargets = [{provider = \"x\"}]\n"
         "variants = [{name = \"v\", targets = [{provider = \"y\"}]}]\n"
         "[routes.cache.semantic]\nprovider = \"e\"\nmodel = \"emb\"\nthreshold = 0.5\nmax_candidates = 5\n",
         {"route 'm' targets unknown provider 'x'", "route 'm' variant 'v' targets unknown provider 'y'",
          "route 'm' semantic cache uses unknown embeddings provider 'e'"}},
        {"[[providers]]\nname = \"a\"\n" + p +
             "[[routes]]\nmodel = \"m\"\ntargets = [{provider = \"a\", weight = 0}]\n"
             "[[routes]]\nmodel = \"n\"\nvariants = [{name = \"v\", targets = [{provider = \"a\", weight = 0}]}, "
             "{name = \" \", targets = []}]\n",
         {"route 'm' target 'a' has zero weight", "route 'n' has a variant with an empty name",
          "route 'n' variant ' ' has no targets"}},
        {"[[routes]]\nmodel = \"\"\n[[routes]]\nmodel = \"\"\n",
         {"route has an empty model name", "route '' has neither targets nor variants", "route has an empty model name",
          "route '' has neither targets nor variants"}},
        {"[server]\nmetrics_path = \"metrics\"\n", {"server.metrics_path 'metrics' must start with '/'"}},
        {"[server]\nmetrics_path = \"\"\n", {"server.metrics_path '' must start with '/'"}},
        {"[server]\nmetrics_path = \"/v1/models\"\n", {"server.metrics_path '/v1/models' collides with a built-in route"}},
        {"[server]\nmetrics_path = \"/V1/models/\"\n", {}},
        {"[logging]\nsample_rate = 1.0001\n", {"logging.sample_rate must be in [0, 1]"}},
        {"[logging]\nsample_rate = inf\n", {"logging.sample_rate must be in [0, 1]"}},
        {"[queue]\nenabled = false\nbackpressure = \"block\"\nblock_timeout_ms = 0\n",
         {"queue.block_timeout_ms must be greater than zero when backpressure is block"}},
        {"[queue]\ncapacity = 0\nworkers = 0\n",
         {"queue.capacity must be greater than zero when queueing is enabled",
          "queue.workers must be greater than zero when queueing is enabled"}},
        {"[[model_prices]]\nmodel = \"m\"\ncurrency = \"eur\"\n[currency]\nbase = \"EUR\"\n", {}},
        {"[[model_prices]]\nmodel = \"m\"\ncurrency = \"GBP\"\n",
         {"model_prices['m'] is priced in 'GBP', which has no rate in [currency.rates] (base is 'USD'); add a rate or "
          "price it in the base currency"}},
        {"[currency]\nbase = \" \"\nrates = {\" \" = 0.0, EUR = nan}\n",
         {"currency.base must not be empty", "currency.rates has an empty currency code",
          "currency.rates[' '] must be a positive, finite rate (got 0)",
          "currency.rates['EUR'] must be a positive, finite rate (got NaN)"}},
        {"[[routes]]\nmodel = \"m\"\ntargets = [{provider = \"x\"}]\n[routes.advanced.guardrails]\n"
         "disable = [\"gone\", \"gone\"]\nenable = [\"Rule\"]\n"
         "[[guardrails.rules]]\nname = \"rule\"\nbuiltin = \"email\"\n",
         {"route 'm' targets unknown provider 'x'",
          "route 'm' overrides guardrail rule 'gone', which is not defined in [guardrails]",
          "route 'm' overrides guardrail rule 'gone', which is not defined in [guardrails]",
          "route 'm' overrides guardrail rule 'Rule', which is not defined in [guardrails]"}},
        // Overrides name rules by their trimmed names, as the runtime does.
        {"[[routes]]\nmodel = \"m\"\nvariants = [{name = \"v\", targets = []}]\n[routes.advanced.guardrails]\n"
         "disable = [\"rule\"]\n[[guardrails.rules]]\nname = \" rule \"\nbuiltin = \"email\"\n",
         {"route 'm' variant 'v' has no targets"}},
        // Numbers that cannot cross the snapshot.
        {"[[model_prices]]\nmodel = \"m\"\ninput_per_mtok = inf\noutput_per_mtok = nan\n"
         "[adaptive_routing]\ncost_weight = nan\n[model_defaults]\ntemperature = inf\n"
         "[[budgets]]\nscope = \"org\"\nid = \"o\"\nlimit_usd = inf\n",
         {"model_prices['m'].input_per_mtok must be a finite number (got inf)",
          "model_prices['m'].output_per_mtok must be a finite number (got NaN)",
          "budget for Org 'o' has a non-finite limit_usd", "model_defaults.temperature must be a finite number (got inf)",
          "adaptive_routing.cost_weight must be a finite number (got NaN)"}},
    };
    for (const auto& [text, want] : cases) {
        // Rows have no names, so the TOML text itself is attached to failures to show which row
        // broke.
        SCOPED_TRACE(text);
        EXPECT_EQ(problems(parse(text)), want);
    }
}

// Covers what the TOML table leaves out: the limits of the semantic threshold, built directly as
// float values, and the order in which the validation steps add their messages.
TEST(ValidateConfig, SemanticThresholdsAndStepOrder) {
    // The accepted range is (0, 1], so 1.0 passes and 0.0 does not. NaN needs its own row because
    // every ordered comparison with it is false: a check written as "t <= 0 or t > 1" would let it
    // through.
    const std::pair<float, bool> thresholds[] = {{1.0f, true}, {0.0f, false}, {1.5f, false}, {std::nanf(""), false}};
    for (const auto& [t, ok] : thresholds) {
        GatewayConfig c;
        // Provider 'e' serves both as the route's target and as the embeddings provider. Without
        // it, messages about unknown providers would join the one about the threshold.
        c.providers.push_back(provider("e", ProviderKind::openai, "https://api.openai.com"));
        auto r = route("m", {target("e")});
        // The cache and its semantic part are both absent by default, so each level has to be
        // created before the fields below it can be set.
        r.cache = RouteCache{};
        r.cache->semantic = SemanticCacheConfig{};
        r.cache->semantic->provider = "e";
        r.cache->semantic->model = "emb";
        r.cache->semantic->threshold = t;
        r.cache->semantic->max_candidates = 3;
        c.routes.push_back(r);
        // The 1.0 row expects no messages at all, which shows that the rest of this configuration
        // is acceptable and that the threshold alone decides the other rows.
        EXPECT_EQ(problems(c), ok ? V{} : V{"route 'm' semantic cache threshold must be in (0, 1]"}) << t;
    }
    // Step order: CA bundles, currency, prices, ..., prompt templates last.
    GatewayConfig c;
    // The path must not exist on the machine that runs the test, since the expected message comes
    // from failing to read it.
    c.tls.ca_bundles = {"/nonexistent/zarvex-ca.pem"};
    c.currency.base = "";
    // A lone slash satisfies the rule about the leading '/', so the message that remains is the
    // one about colliding with a built-in route.
    c.server.metrics_path = "/";
    PromptTemplate t;
    // A blank id makes the prompt template step, which runs last, report something.
    t.id = " ";
    c.prompt_templates.templates.push_back(t);
    auto got = problems(c);
    // Stops the test before the indexed reads below if messages are missing. It is a lower bound
    // because the number of messages from the template step is not fixed here.
    ASSERT_GE(got.size(), 4u);
    // Searching backwards from position 0 can only match at position 0, which makes this a "starts
    // with" test. The rest of the message is left open.
    EXPECT_EQ(got[0].rfind("CA bundle '/nonexistent/zarvex-ca.pem' cannot be read", 0), 0u);
    EXPECT_EQ(got[1], "currency.base must not be empty");
    EXPECT_EQ(got[2], "server.metrics_path '/' collides with a built-in route");
    // Only the subject of the last message is checked, so its wording may change as long as it
    // still mentions "prompt".
    EXPECT_NE(got.back().find("prompt"), std::string::npos) << got.back();
}

// Runs the checks for a single provider under different egress policies. The first loop compares
// complete message lists; the second feeds malformed proxy entries, each of which must give
// exactly one message.
TEST(ValidateProviders, Table) {
    // Takes the provider by value, lets the callback change that copy and returns it, so a table
    // row can set extra fields inline.
    auto with = [](ProviderConfig p, auto f) {
        f(p);
        return p;
    };
    EgressPolicy private_blocked;
    private_blocked.block_private = true;
    EgressPolicy loopback_allowed;
    loopback_allowed.block_loopback = true;
    loopback_allowed.allow_hosts = {"127.0.0.1"};
    // Begins with the quote that closes the address, because the label and the address are put in
    // front of it. The braces mark the place for the address class.
    const std::string deny =
        "' resolves to a {} address, which the egress policy denies (allow it explicitly via egress.allow_hosts if this is "
        "intentional)";
    auto denied = [&](const std::string& label, const std::string& addr, const std::string& cls) {
        std::string t = label + " '" + addr + deny;
        return t.replace(t.find("{}"), 2, cls);
    };
    struct Case {
        ProviderConfig p;
        EgressPolicy egress;
        V want;
    };
    const std::string ll = "link-local (cloud instance metadata lives here)";
    const Case cases[] = {
        {provider("p", ProviderKind::openai, "http://10.0.0.5:8000/v1"), {}, {}},
        {provider("p", ProviderKind::openai, "http://10.0.0.5:8000/v1"), private_blocked,
         {denied("provider 'p' api_base", "http://10.0.0.5:8000/v1", "private")}},
        {provider("p", ProviderKind::openai, "http://169.254.1.1"), {}, {denied("provider 'p' api_base", "http://169.254.1.1", ll)}},
        {provider("p", ProviderKind::openai, "http://127.0.0.1:8000"), {}, {}},
        {provider("p", ProviderKind::openai, "http://127.0.0.1:8000"), loopback_allowed, {}},
        {provider("p", ProviderKind::openai, "http://[::1]:11434"), loopback_allowed,
         {denied("provider 'p' api_base", "http://[::1]:11434", "loopback")}},
        {provider("p", ProviderKind::openai, "http://[fe80::1]"), {}, {denied("provider 'p' api_base", "http://[fe80::1]", ll)}},
        {provider("p", ProviderKind::openai, "http://[fd00::5]"), private_blocked,
         {denied("provider 'p' api_base", "http://[fd00::5]", "private")}},
        {provider("p", ProviderKind::openai, "http://[2001:db8::1]"), private_blocked, {}},
        {provider("p", ProviderKind::openai, "http://u@10.0.0.1/x"), private_blocked,
         {denied("provider 'p' api_base", "http://u@10.0.0.1/x", "private")}},
        {provider("p", ProviderKind::openai, "http://010.0.0.1"), private_blocked, {}},
        // Addresses that reach an IPv4 address or the local host by another spelling.
        {provider("p", ProviderKind::openai, "http://[::ffff:169.254.169.254]"), {},
         {denied("provider 'p' api_base", "http://[::ffff:169.254.169.254]", ll)}},
        {provider("p", ProviderKind::openai, "http://0.0.0.0:80"), loopback_allowed,
         {denied("provider 'p' api_base", "http://0.0.0.0:80", "loopback")}},
        {provider("p", ProviderKind::openai, "http://[::]:80"), loopback_allowed,
         {denied("provider 'p' api_base", "http://[::]:80", "loopback")}},
        {provider("p", ProviderKind::openai, ""), {},
         {"provider 'p' has an invalid api_base '' (expected http:// or https:// url)"}},
        {provider("p", ProviderKind::openai, "http:///x"), {},
         {"provider 'p' has an invalid api_base 'http:///x' (expected http:// or https:// url)"}},
        {provider("o", ProviderKind::ollama, "http://127.0.0.1:11434/v1/"), {},
         {"ollama provider 'o' api_base must be the daemon origin without /v1"}},
        {provider("o", ProviderKind::ollama, "http://127.0.0.1:11434"), {}, {}},
        {with(provider("r", ProviderKind::openrouter, "https://example.com/v1"), [](auto& p) { p.api_key = "k"; }), {},
         {"openrouter provider 'r' requires api_key_env", "openrouter provider 'r' must source its key from api_key_env",
          "openrouter provider 'r' api_base must be https://openrouter.ai/api/v1 unless the provider sets "
          "allow_custom_api_base = true"}},
        {with(provider("r", ProviderKind::openrouter, "https://example.com/v1"),
              [](auto& p) {
                  // An inline key does not stand in for api_key_env, so openrouter reports both
                  // the missing variable and the wrong source of the key.
                  p.api_key = "k";
                  // The flag removes only the message about the base URL. Compared with the row
                  // before, the two messages about the key remain.
                  p.allow_custom_api_base = true;
              }),
         {},
         {"openrouter provider 'r' requires api_key_env", "openrouter provider 'r' must source its key from api_key_env"}},
        {with(provider("r", ProviderKind::openrouter, "https://openrouter.ai/api/v1//"),
              [](auto& p) { p.api_key_env = "OR_KEY"; }),
         {},
         {}},
        {with(provider("g", ProviderKind::gemini, "https://x"), [](auto& p) { p.api_key_env = ""; }), {},
         {"gemini provider 'g' requires api_key_env"}},
        {with(provider("p", ProviderKind::openai, "https://x"), [](auto& p) { p.api_key = "k"; }), {}, {}},
        {with(provider("p", ProviderKind::openai, "https://x"),
              [](auto& p) { p.egress_proxies = {"${PROXY_EU}", "socks5h://10.0.0.9:1080"}; }),
         {},
         {}},
        {with(provider("p", ProviderKind::openai, "https://x"),
              [](auto& p) {
                  p.egress_proxies = {"${PROXY_EU}", "socks5h://10.0.0.9:1080"};
                  // No message about this malformed value is expected while egress_proxies is
                  // filled in.
                  p.egress_proxy = "bad";
              }),
         private_blocked,
         {denied("provider 'p' egress proxy", "socks5h://10.0.0.9:1080", "private")}},
        {with(provider("p", ProviderKind::openai, "https://x"), [](auto& p) { p.kv_events = KvEventsConfig{"tcp://", "t", 0, 0}; }),
         {},
         {"provider 'p' kv_events.endpoint must be a non-empty tcp:// URL",
          "provider 'p' kv_events max_blocks and stale_secs must be greater than zero"}},
        {with(provider("p", ProviderKind::openai, "https://x"), [](auto& p) { p.kv_events = KvEventsConfig{"tcp://x", "t", 1, 1}; }),
         {},
         {}},
        {with(provider("p", ProviderKind::openai, "https://x"), [](auto& p) { p.lmcache = LmCacheConfig{"ftp://x", 0, 1}; }),
         {},
         {"provider 'p' lmcache.endpoint must be an http(s) URL",
          "provider 'p' lmcache refresh_secs and stale_secs must be greater than zero"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p.name + " " + c.p.api_base);
        // The configuration supplies only the egress policy. The provider under test is passed
        // separately and is never added to the configuration's own list.
        GatewayConfig g;
        g.egress = c.egress;
        EXPECT_EQ(validate_providers(g, c.p), c.want);
    }
    // Holds both '{}' and ${ENV_VAR}. Only the first is an empty pair of braces, so the search
    // below finds the right place.
    const std::string bad_entry =
        "provider 'p' has an invalid egress_proxy/egress_proxies entry '{}' (expected http(s)/socks5(h) URL or a "
        "whole-value ${ENV_VAR} reference without inline credentials)";
    // A reference must be the whole value with a non-empty name that is not lower case. The URL
    // entries fail for inline credentials, an unsupported scheme and a missing host, in that
    // order. The last entry shows that an empty string is rejected, not skipped.
    for (std::string entry : {"${proxy_eu}", "${}", "x${PROXY}", "socks5://u@10.0.0.9:1080", "socks4://10.0.0.9:1080",
                              "http:///10.0.0.9", ""}) {
        auto p = provider("p", ProviderKind::openai, "https://x");
        p.egress_proxies = {entry};
        std::string want = bad_entry;
        // The placeholder is replaced once, on a fresh copy. This matters for the entry '${}',
        // which itself contains the braces being searched for.
        want.replace(want.find("{}"), 2, entry);
        EXPECT_EQ(validate_providers(GatewayConfig{}, p), V{want}) << entry;
    }
}

// Pruning changes the configuration in place and returns one message for each thing it removed.
// The blocks cover a configuration with nothing to remove, one with many kinds of removal, and the
// separate warnings about custom base URLs.
TEST(PruneUnservable, Cases) {
    // Fails two checks, a base without a scheme and no api_key_env. Pruning joins both reasons
    // with "; " in a single message.
    auto gemini = provider("x", ProviderKind::gemini, "10.0.0.8");
    auto good = provider("a", ProviderKind::openai, "https://api.openai.com");
    {
        GatewayConfig c;
        c.providers = {good};
        c.routes = {route("m", {target("a")})};
        // A copy is needed because pruning edits its argument. It proves that a servable
        // configuration comes back unchanged, not merely without messages.
        const GatewayConfig before = c;
        EXPECT_EQ(prune_unservable_providers(c), V{});
        EXPECT_TRUE(c == before);
    }
    {
        GatewayConfig c;
        // The blank-named provider is valid apart from its name. Pruning keeps it, as the size and
        // name checks further down confirm, although validation would report the name.
        c.providers = {gemini, good, provider("  ", ProviderKind::openai, "https://x")};
        ModelRoute only_x = route("only-x", {target("x")});
        ModelRoute mixed = route("mixed", {target("x"), target("a")});
        // A direct target with weight 0 cannot carry the route, so this route is removed even
        // though its provider is fine.
        ModelRoute zero = route("zero", {target("a", 0)});
        ModelRoute zero_variant = route("zero-variant", {});
        // The same zero weight inside a variant does not remove the route: 'zero-variant' is among
        // the survivors below.
        zero_variant.variants.push_back(Variant{"v", 1, {target("a", 0)}, {}});
        ModelRoute blank_variant = route("blank-variant", {});
        // The target is servable, but a variant with a blank name does not count, so the route
        // goes.
        blank_variant.variants.push_back(Variant{" ", 1, {target("a")}, {}});
        // This provider was never configured, so no message says that its target was omitted. Only
        // the route itself is reported.
        ModelRoute unknown = route("unknown", {target("nowhere")});
        // A provider with this blank name is in the list, yet the reference does not count as
        // known.
        ModelRoute blank_provider = route("blank-provider", {target("  ")});
        ModelRoute variants = route("variants", {});
        // Loses its only target and then disappears itself, which gives two messages. The next
        // variant loses one of two targets and stays.
        variants.variants.push_back(Variant{"gone", 1, {target("x")}, {}});
        variants.variants.push_back(Variant{"kept", 1, {target("x"), target("a")}, {}});
        variants.cache = RouteCache{};
        variants.cache->semantic = SemanticCacheConfig{};
        // Links the semantic cache to the removed provider, so the cache entry must go while the
        // route survives.
        variants.cache->semantic->provider = "x";
        variants.cache->semantic->model = "emb";
        c.routes = {only_x, mixed, zero, zero_variant, blank_variant, unknown, blank_provider, variants};
        // The order shows the steps: providers first, then references to them route by route, and
        // only then whole routes that can no longer serve. That is why 'only-x' appears twice,
        // first for its target and later for itself.
        const V want = {
            "provider 'x' omitted from the snapshot: provider 'x' has an invalid api_base '10.0.0.8' (expected http:// or "
            "https:// url); gemini provider 'x' requires api_key_env",
            "route 'only-x' target 'x' omitted from the snapshot: its provider was omitted",
            "route 'mixed' target 'x' omitted from the snapshot: its provider was omitted",
            "route 'variants' variant 'gone' target 'x' omitted from the snapshot: its provider was omitted",
            "route 'variants' variant 'gone' omitted from the snapshot: it has no targets left",
            "route 'variants' variant 'kept' target 'x' omitted from the snapshot: its provider was omitted",
            "route 'variants' semantic cache omitted from the snapshot: its embeddings provider 'x' was omitted",
            "route 'only-x' omitted from the snapshot: it has no target that references a known provider with a positive "
            "weight",
            "route 'zero' omitted from the snapshot: it has no target that references a known provider with a positive "
            "weight",
            "route 'blank-variant' omitted from the snapshot: it has no target that references a known provider with a "
            "positive weight",
            "route 'unknown' omitted from the snapshot: it has no target that references a known provider with a positive "
            "weight",
            "route 'blank-provider' omitted from the snapshot: it has no target that references a known provider with a "
            "positive weight",
        };
        EXPECT_EQ(prune_unservable_providers(c), want);
        // Must hold before the second provider is read below.
        ASSERT_EQ(c.providers.size(), 2u);
        EXPECT_EQ(c.providers[1].name, "  ");
        std::vector<std::string> left;
        for (const auto& r : c.routes) left.push_back(r.model);
        // Survivors keep their original relative order, which also fixes index 2 as the route
        // named 'variants' for the next two checks.
        EXPECT_EQ(left, (V{"mixed", "zero-variant", "variants"}));
        EXPECT_EQ(c.routes[2].variants.size(), 1u);
        // Only the semantic part is cleared. The surrounding cache is read through here, so it has
        // to be still present.
        EXPECT_FALSE(c.routes[2].cache->semantic);
        // The pruned configuration holds no reference to the removed provider.
        const V after = problems(c);
        // Other problems may remain, such as the blank provider name, so the list is not expected
        // to be empty. The quotes are part of the search so that an x inside some other word does
        // not match.
        for (const auto& p : after) EXPECT_EQ(p.find("'x'"), std::string::npos) << p;
    }
    {
        GatewayConfig c;
        c.providers = {provider("r1", ProviderKind::openrouter, "https://x/"), good,
                       provider("r2", ProviderKind::openai, "https://y")};
        c.providers[0].allow_custom_api_base = true;
        c.providers[2].allow_custom_api_base = true;
        // The warning follows the flag, not the provider kind: the openai provider gets one too,
        // while the provider without the flag gets none. The base is shown as configured, trailing
        // slash included.
        EXPECT_EQ(custom_api_base_warnings(c),
                  (V{"provider 'r1' (Openrouter) sets allow_custom_api_base and points at https://x/, so its key travels to "
                     "a host zarvex cannot vouch for",
                     "provider 'r2' (Openai) sets allow_custom_api_base and points at https://y, so its key travels to a "
                     "host zarvex cannot vouch for"}));
    }
}

TEST(BaseUrl, JoinAndProbe) {
    // The gemini base already carries its own version path, so the leading /v1 of the request path
    // is dropped before joining. The openai base below is a bare origin and keeps it.
    EXPECT_EQ(join_base_url(ProviderKind::gemini, "https://10.0.0.2/v1beta/openai/", "/v1/chat/completions"),
              "https://10.0.0.2/v1beta/openai/chat/completions");
    EXPECT_EQ(join_base_url(ProviderKind::openai, "https://10.0.0.2", "/v1/chat/completions"),
              "https://10.0.0.2/v1/chat/completions");
    // All trailing slashes of the base are removed before joining, and these two gemini kinds keep
    // the /v1 that plain gemini drops.
    EXPECT_EQ(join_base_url(ProviderKind::gemini_native, "https://h//", "/v1/x"), "https://h/v1/x");
    EXPECT_EQ(join_base_url(ProviderKind::gemini_interactions, "https://h", "/v1/x"), "https://h/v1/x");
    // Dropping /v1 leaves nothing to append, so the base comes back alone with no trailing slash.
    EXPECT_EQ(join_base_url(ProviderKind::mistral, "https://h", "/v1"), "https://h");
    // A path of "/" asks for the default probe of the provider kind. For anthropic that is the
    // model list, together with a version header.
    EXPECT_EQ(provider_probe_endpoint(ProviderKind::anthropic, "https://10.0.0.2/", "/"),
              (ProbeEndpoint{"https://10.0.0.2/v1/models", {{"anthropic-version", "2023-06-01"}}}));
    // Any path other than "/" replaces the default and is appended exactly as written, so the
    // separator has to be part of the configured path.
    EXPECT_EQ(provider_probe_endpoint(ProviderKind::tei, "https://h", "/healthz"), (ProbeEndpoint{"https://h/healthz", {}}));
    EXPECT_EQ(provider_probe_endpoint(ProviderKind::tei, "https://h", "health").url, "https://hhealth");
    // The default for this kind is /health. An empty base adds nothing in front of it.
    EXPECT_EQ(provider_probe_endpoint(ProviderKind::tei, "", "/").url, "/health");
    // An origin without a version path gets /v1/models, while the groq base below already ends in
    // /v1 and gets only /models.
    EXPECT_EQ(provider_probe_endpoint(ProviderKind::ollama, "http://h:11434", "/").url, "http://h:11434/v1/models");
    EXPECT_EQ(provider_probe_endpoint(ProviderKind::groq, "https://h/openai/v1", "/").url, "https://h/openai/v1/models");
    // The models are listed under a different branch of the project path, so the
    // 'endpoints/openapi' ending gives way to 'publishers/google/models'. A base without that
    // ending just gets /models.
    EXPECT_EQ(provider_probe_endpoint(ProviderKind::vertex,
                                      "https://10.0.0.4/v1/projects/p/locations/global/endpoints/openapi", "/")
                  .url,
              "https://10.0.0.4/v1/projects/p/locations/global/publishers/google/models");
    EXPECT_EQ(provider_probe_endpoint(ProviderKind::vertex, "https://10.0.0.4/v1", "/").url, "https://10.0.0.4/v1/models");
    // Both repeated /v1 segments are gone from the result, not just the last one.
    EXPECT_EQ(provider_probe_endpoint(ProviderKind::bedrock, "http://10.0.0.3:9000/v1/v1", "/").url,
              "http://10.0.0.3:9000/foundation-models");
    // The model list is served by the control host, so 'bedrock-runtime' becomes 'bedrock' with
    // the region kept, and the base's path is dropped.
    EXPECT_EQ(provider_probe_endpoint(ProviderKind::bedrock, "https://bedrock-runtime.eu-west-1.amazonaws.com/x", "/").url,
              "https://bedrock.eu-west-1.amazonaws.com/foundation-models");
}

TEST(Currency, CodesAndRates) {
    CurrencyConfig c;
    EXPECT_EQ(currency_codes(c), V{"USD"});
    // Codes are trimmed and compared without regard to case. The base currency has the rate 1
    // without any entry in the table.
    EXPECT_EQ(currency_rate(c, " usd "), 1.0);
    EXPECT_EQ(currency_rate(c, "EUR"), std::nullopt);
    c.base = " usd ";
    // Mixes a second spelling of EUR, an entry for the base itself and a blank code, to show how
    // the lookups and the validation treat each of them.
    c.rates = {{"EUR", 1.09}, {"gbp", 1.27}, {"eur", 1.1}, {"USD", 2.0}, {" ", 0.0}};
    // The base comes first and in normalised form. 'eur' merges with 'EUR', the USD entry adds no
    // second USD, and the blank code is left out.
    EXPECT_EQ(currency_codes(c), (V{"USD", "EUR", "GBP"}));
    EXPECT_EQ(currency_rate(c, "Gbp"), 1.27);
    // The base always counts as 1.0, so the 2.0 listed for USD has no effect.
    EXPECT_EQ(currency_rate(c, "USD"), 1.0);
    // Only the blank code is reported, once for the code and once for its zero rate. The padded
    // base ' usd ' and the repeated EUR are accepted.
    EXPECT_EQ(validate_currency(c), (V{"currency.rates has an empty currency code",
                                       "currency.rates[' '] must be a positive, finite rate (got 0)"}));
    // Covers a finite negative rate, an infinite one and NaN. All are refused by one rule, and the
    // message shows the value as read.
    c.rates = {{"X", -1.5}, {"Y", -kInf}, {"Z", kNaN}};
    EXPECT_EQ(validate_currency(c), (V{"currency.rates['X'] must be a positive, finite rate (got -1.5)",
                                       "currency.rates['Y'] must be a positive, finite rate (got -inf)",
                                       "currency.rates['Z'] must be a positive, finite rate (got NaN)"}));
}

}  // namespace
}  // namespace zarvex::core::config
