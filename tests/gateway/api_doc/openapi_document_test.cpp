// The served API document: fixed bytes in key order, full inline error copies, and exact
// operation objects where clients depend on them.

#include <gtest/gtest.h>

#include <string>

#include "core/json/writer.hpp"
#include "gateway/api_doc/docs_page.hpp"
#include "gateway/api_doc/openapi_document.hpp"

namespace {

using zarvex::core::json::to_text;
using zarvex::core::json::Value;
using zarvex::gateway::api_doc::build_openapi_document;

// Counts overlapping matches, because the search resumes one character after each hit: "aa" in
// "aaa" gives 2. The needle must not be empty, since an empty one matches at every position and
// gives the text's length plus one.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Serialized form of one error response, spliced into the golden strings below. Its keys stand in
// sorted order, content before description, as the writer emits them, and it holds exactly one
// "$ref", which the reference count below relies on.
const std::string kError =
    R"~({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/Error"}}},"description":"OpenAI-style error"})~";

TEST(OpenApiDocument, FrameIsFixedAndInKeyOrder) {
    const std::string text = to_text(build_openapi_document());
    // Two separate builds must give identical bytes, so nothing that varies between calls may
    // enter the document.
    EXPECT_EQ(text, to_text(build_openapi_document()));
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test that does not scan the whole text.
    EXPECT_EQ(text.rfind(R"~({"components":{"schemas":{"AudioUpload":{"properties":{"file":)~", 0), 0u);
    // On failure the last 120 characters are printed rather than the whole document.
    EXPECT_TRUE(text.ends_with(R"~("servers":[{"description":"this gateway","url":"/"}]})~")) << text.substr(text.size() - 120);
    // In OpenAPI, separate objects in this list are alternatives: a request satisfies it with
    // either the bearer key or the API key header. Merging them into one object would demand both.
    EXPECT_NE(text.find(R"~("security":[{"bearerAuth":[]},{"apiKeyAuth":[]}])~"), std::string::npos);
    EXPECT_NE(text.find(R"~("info":{"description":"OpenAI/Anthropic-compatible AI gateway and load balancer. Requests are)~"
                        R"~( authenticated with a virtual key and routed to an upstream provider selected by the route's)~"
                        R"~( balancing strategy.","license":{"name":"Apache-2.0"},"title":"zarvex gateway","version":"0.1.0"},)~"
                        R"~("openapi":"3.1.0","paths":{"/healthz":)~"),
              std::string::npos);
    // Pure ASCII; the chat summary's two quotation marks are the only escapes.
    for (unsigned char c : text) EXPECT_LT(c, 0x80);
    // One backslash stands before each of the two quotation marks around stream. Any newline, tab
    // or further quotation mark put into a description would raise this count.
    EXPECT_EQ(occurrences(text, "\\"), 2u);
    EXPECT_NE(text.find(R"~("summary":"OpenAI chat completions (streaming via \"stream\": true)")~"), std::string::npos);
}

TEST(OpenApiDocument, EveryErrorStatusIsAFullCopyAndRefsAreFew) {
    const std::string text = to_text(build_openapi_document());
    // Pins the literal itself, so an accidental edit of kError shows up here and not just as a
    // puzzling mismatch in the count that follows.
    EXPECT_EQ(kError.size(), 116u);
    EXPECT_EQ(occurrences(text, kError), 50u);
    // The sum of all references: 50 inside the error copies, 1 to ChatCompletionRequest and 2 to
    // AudioUpload make 53. A new reference to any other schema breaks this total even if the three
    // separate counts still hold.
    EXPECT_EQ(occurrences(text, "\"$ref\""), 53u);
    EXPECT_EQ(occurrences(text, R"~("$ref":"#/components/schemas/ChatCompletionRequest")~"), 1u);
    EXPECT_EQ(occurrences(text, R"~("$ref":"#/components/schemas/AudioUpload")~"), 2u);
    // Errors are repeated inline in each operation, so components must not gain a shared responses
    // section.
    EXPECT_EQ(to_text(build_openapi_document()["components"]).find("\"responses\""), std::string::npos);
}

TEST(OpenApiDocument, PathsAndOperationsAsIndexed) {
    const Value doc = build_openapi_document();
    // Each path is followed by a space, including the last, which is why the expected text ends
    // with one. Sorted order puts a path before its own extensions, as with /mcp/{server} and
    // /mcp/{server}/{path}.
    std::string order;
    std::size_t operations = 0;
    for (const auto& [path, item] : doc["paths"].items()) {
        order += path + " ";
        // A path item can hold a parameters list beside its methods, shared by all of them.
        // Counting that key would push the total above the real number of operations.
        for (const auto& [key, op] : item.items())
            if (key != "parameters") ++operations;
    }
    EXPECT_EQ(order,
              "/healthz /mcp/{server} /mcp/{server}/{path} /v1/audio/speech /v1/audio/transcriptions "
              "/v1/audio/translations /v1/chat/completions /v1/completions /v1/embeddings /v1/images/generations "
              "/v1/messages /v1/models /v1/rerank /v1/responses /v1/responses/{response_id} "
              "/v1/responses/{response_id}/cancel /v1/responses/{response_id}/input_items ");
    EXPECT_EQ(operations, 22u);
}

// Operation objects whose every byte the document fixes.
TEST(OpenApiDocument, GoldenOperations) {
    const Value doc = build_openapi_document();
    const auto& paths = doc["paths"];
    // The expected text covers the whole path item, so an added method fails the case too. It is a
    // std::string because most cases are joined at run time with kError.
    struct Case {
        const char* path;
        std::string json;
    };
    // The empty security list on /healthz overrides the document-wide requirement, so the probe
    // needs no key. The cancel case keeps its parameters inside the operation, unlike the /mcp
    // paths, where they belong to the path item. Object keys are sorted, but arrays keep their
    // given order, as in "required":["model","input"].
    const Case cases[] = {
        {"/healthz",
         R"~({"get":{"operationId":"healthz","responses":{"200":{"description":"ok"}},"security":[],"summary":"Liveness probe"}})~"},
        {"/v1/completions",
         R"~({"post":{"operationId":"createCompletion","requestBody":{"content":{"application/json":{"schema":)~"
         R"~({"properties":{"model":{"type":"string"},"prompt":{"type":"string"}},"required":["model"],"type":"object"}}},)~"
         R"~("required":true},"responses":{"200":{"content":{"application/json":{"schema":{"type":"object"}}},)~"
         R"~("description":"completion"},"400":)~" + kError + R"~(},"summary":"OpenAI legacy text completions"}})~"},
        {"/v1/responses/{response_id}/cancel",
         R"~({"post":{"operationId":"cancelResponse","parameters":[{"in":"path","name":"response_id","required":true,)~"
         R"~("schema":{"type":"string"}}],"responses":{"200":{"content":{"application/json":{"schema":{"type":"object"}}},)~"
         R"~("description":"cancelled response"},"401":)~" + kError + R"~(,"404":)~" + kError + R"~(,"501":)~" + kError +
             R"~(},"summary":"Cancel a tenant-scoped OpenAI response"}})~"},
        {"/v1/embeddings",
         R"~({"post":{"operationId":"createEmbedding","requestBody":{"content":{"application/json":{"schema":)~"
         R"~({"properties":{"input":{"oneOf":[{"type":"string"},{"items":{"type":"string"},"type":"array"}]},)~"
         R"~("model":{"type":"string"}},"required":["model","input"],"type":"object"}}},"required":true},)~"
         R"~("responses":{"200":{"content":{"application/json":{"schema":{"type":"object"}}},"description":"embedding list"},)~"
         R"~("400":)~" + kError + R"~(},"summary":"OpenAI embeddings"}})~"},
        {"/v1/audio/speech",
         R"~({"post":{"operationId":"createSpeech","requestBody":{"content":{"application/json":{"schema":)~"
         R"~({"properties":{"input":{"type":"string"},"model":{"type":"string"},"voice":{"type":"string"}},)~"
         R"~("required":["model","input"],"type":"object"}}},"required":true},"responses":{"200":{"content":)~"
         R"~({"audio/*":{"schema":{"format":"binary","type":"string"}}},"description":"audio bytes"},"400":)~" + kError +
             R"~(},"summary":"OpenAI text-to-speech (binary audio response)"}})~"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_text(paths[c.path]), c.json) << c.path;

    // Spot checks of the other shapes.
    const std::string mcp = to_text(paths["/mcp/{server}/{path}"]);
    // delete sorts before the other keys of this path item, so it must open the text.
    EXPECT_EQ(mcp.rfind(R"~({"delete":{"operationId":"mcpDelete","responses":{"200":{"description":"downstream MCP response"},"401":)~", 0), 0u);
    // The shared parameters sort just before post. This request body carries no "required":true,
    // which in OpenAPI leaves the body optional, in contrast to the completions and embeddings
    // cases above.
    EXPECT_NE(mcp.find(R"~("parameters":[{"description":"organization-scoped MCP server slug","in":"path","name":"server",)~"
                       R"~("required":true,"schema":{"type":"string"}},{"description":"optional downstream MCP path; omit the)~"
                       R"~( segment to call the registered base URL","in":"path","name":"path","required":true,)~"
                       R"~("schema":{"type":"string"}}],"post":{"operationId":"mcpPost","requestBody":{"content":)~"
                       R"~({"application/json":{"schema":{"type":"object"}}}},"responses":)~"),
              std::string::npos);
    // The empty schema for input accepts any JSON value, so strings and structured input both fit;
    // model is the one required property.
    EXPECT_EQ(to_text(paths["/v1/responses"]["post"]["requestBody"]["content"]["application/json"]["schema"]),
              R"~({"properties":{"input":{},"model":{"type":"string"},"stream":{"type":"boolean"}},"required":["model"],"type":"object"})~");
    // Enum values are array elements and are not sorted: url stays ahead of b64_json.
    EXPECT_EQ(to_text(paths["/v1/images/generations"]["post"]["requestBody"]["content"]["application/json"]["schema"]
                          ["properties"]["response_format"]),
              R"~({"enum":["url","b64_json"],"type":"string"})~");
    EXPECT_EQ(to_text(doc["components"]["schemas"]["ChatCompletionRequest"]),
              R"~({"properties":{"max_tokens":{"type":"integer"},"messages":{"items":{"type":"object"},"type":"array"},)~"
              R"~("model":{"description":"a public model name served by this gateway","type":"string"},)~"
              R"~("stream":{"default":false,"type":"boolean"},"temperature":{"type":"number"}},)~"
              R"~("required":["model","messages"],"type":"object"})~");
    // The names apiKeyAuth and bearerAuth must match those in the top-level security list, because
    // OpenAPI links the two by name.
    EXPECT_EQ(to_text(doc["components"]["securitySchemes"]),
              R"~({"apiKeyAuth":{"description":"virtual key as `x-api-key: <key>`","in":"header","name":"x-api-key",)~"
              R"~("type":"apiKey"},"bearerAuth":{"description":"virtual key as `Authorization: Bearer <key>`",)~"
              R"~("scheme":"bearer","type":"http"}})~");
    // OpenAPI 3.1 writes a nullable field as a list of types, so code and param may be null while
    // message and type are plain strings.
    EXPECT_EQ(to_text(doc["components"]["schemas"]["Error"]),
              R"~({"properties":{"error":{"properties":{"code":{"type":["string","null"]},"message":{"type":"string"},)~"
              R"~("param":{"type":["string","null"]},"type":{"type":"string"}},"type":"object"}},"type":"object"})~");
}

TEST(DocsPage, EmbedsConfigurationAndScriptAddress) {
    Value config = Value::object();
    config["url"] = "/openapi.json";
    config["withDefaultFonts"] = false;
    // The compact form has no spaces: {"url":"/openapi.json","withDefaultFonts":false} is 48
    // bytes.
    EXPECT_EQ(to_text(config).size(), 48u);
    const std::string page = zarvex::gateway::api_doc::build_docs_page(config, "/docs/scalar.js");
    EXPECT_NE(page.find(R"~(<script src="/docs/scalar.js"></script>)~"), std::string::npos);
    // The configuration must appear in the page as raw JSON; quotation marks turned into HTML
    // entities would not match.
    EXPECT_NE(page.find(R"~({"url":"/openapi.json","withDefaultFonts":false})~"), std::string::npos);

    const auto asset = zarvex::gateway::api_doc::find_docs_asset("scalar.js");
    // Stops the test on a failed lookup, since the next lines dereference the result.
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->mime_type, "application/javascript");
    // A lower bound rather than an exact size lets the script be replaced, yet still catches an
    // empty or badly truncated asset.
    EXPECT_GT(asset->bytes.size(), 100000u);
    EXPECT_FALSE(zarvex::gateway::api_doc::find_docs_asset("other.js"));
}

}  // namespace
