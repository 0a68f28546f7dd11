/*
 * Assembles the description of the gateway's HTTP API from small builders that each return one
 * fragment by value. The four add_ functions combine those fragments into operations and store
 * them in one shared paths object, which build_openapi_document moves into the root beside the
 * metadata and the components. Schemas and security schemes are tied to their users by name alone,
 * so a name in make_components and the references to it have to change together. Nothing here
 * reads runtime state or checks the finished document.
 */
#include "gateway/api_doc/openapi_document.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace zarvex::gateway::api_doc {

namespace {

using core::json::Value;

// Every error status of every operation carries its own full copy of this object.
Value make_error_response() {
    Value v = Value::object();
    // Indexing creates the missing levels, so this one assignment builds the whole chain down to
    // "$ref".
    v["content"]["application/json"]["schema"]["$ref"] = "#/components/schemas/Error";
    v["description"] = "OpenAI-style error";
    return v;
}

Value type_schema(std::string_view type) {
    Value v = Value::object();
    v["type"] = type;
    return v;
}

// The reference is a pointer into this same document and is not checked here:
// "#/components/schemas/Error" resolves only because make_components stores a schema under
// "Error".
Value ref_schema(std::string_view ref) {
    Value v = Value::object();
    v["$ref"] = ref;
    return v;
}

// Wraps an element schema: array_of(type_schema("string")) yields {"items": {"type": "string"},
// "type": "array"}.
Value array_of(Value items) {
    Value v = Value::object();
    v["items"] = std::move(items);
    v["type"] = "array";
    return v;
}

Value string_array(std::initializer_list<std::string_view> items) {
    Value v = Value::array();
    for (auto s : items) v.push_back(s);
    return v;
}

// {"<media>": {"schema": <schema>}, ...} in the order given (the tree sorts them anyway).
Value content(std::initializer_list<std::pair<std::string_view, Value>> media) {
    Value v = Value::object();
    // Elements of an initializer_list are const, so the schema is copied here even when the caller
    // moved it into the list. A media type listed twice would keep the last schema.
    for (const auto& [type, schema] : media) v[std::string(type)]["schema"] = schema;
    return v;
}

// Describes a JSON object by its properties. The names in `required` are not compared with the
// property names, so a misspelt one would end up in the document unnoticed.
Value object_schema(std::initializer_list<std::pair<std::string_view, Value>> properties,
                    std::initializer_list<std::string_view> required) {
    Value v = Value::object();
    // The reference is used up by the loop before "required" and "type" are added to v, so it need
    // not survive those inserts.
    Value& props = v["properties"] = Value::object();
    for (const auto& [name, schema] : properties) props[std::string(name)] = schema;
    // With no required names the member is left out instead of being written as an empty array;
    // the error schemas take this path.
    if (required.size() > 0) v["required"] = string_array(required);
    v["type"] = "object";
    return v;
}

// Fixes the media type to application/json and marks the body as mandatory. Operations with
// another media type or an optional body build theirs by hand.
Value json_request_body(Value schema) {
    Value v = Value::object();
    v["content"] = content({{"application/json", std::move(schema)}});
    v["required"] = true;
    return v;
}

Value ok_response(std::string_view description, Value content_value) {
    Value v = Value::object();
    v["content"] = std::move(content_value);
    v["description"] = description;
    return v;
}

// Maps status codes, written as strings, to responses: {"400", "401", "429"} gives four members,
// "200" and those three. The success response is moved in because it is used once, while `error`
// is copied because the callers go on using it for further operations.
Value responses(Value ok, const Value& error, std::initializer_list<std::string_view> error_statuses) {
    Value v = Value::object();
    v["200"] = std::move(ok);
    for (auto status : error_statuses) v[std::string(status)] = error;
    return v;
}

// The id has to be unique across the whole document, as OpenAPI requires, which is why the lambdas
// below take it from their caller instead of fixing it.
Value operation(std::string_view id, std::string_view summary, Value responses_value) {
    Value v = Value::object();
    v["operationId"] = id;
    v["responses"] = std::move(responses_value);
    v["summary"] = summary;
    return v;
}

// Takes the operation by value, extends it and hands it back, so it can wrap operation() inside a
// single expression. Operations without a body skip this step.
Value with_body(Value op, Value request_body) {
    op["requestBody"] = std::move(request_body);
    return op;
}

// The name has to equal the placeholder in the path template, such as "server" for {server}.
// OpenAPI demands required = true for path parameters. A null description leaves that member out.
Value path_param(std::string_view name, const char* description) {
    Value v = Value::object();
    if (description != nullptr) v["description"] = description;
    v["in"] = "path";
    v["name"] = name;
    v["required"] = true;
    v["schema"] = type_schema("string");
    return v;
}

// Builds a complete path item holding one method. Assigning it to a path replaces what was stored
// there, so paths with several methods are filled member by member or through a builder of their
// own.
Value post_item(Value op) {
    Value v = Value::object();
    v["post"] = std::move(op);
    return v;
}

Value json_object_content() { return content({{"application/json", type_schema("object")}}); }

// For calls that answer either with one JSON object or with server-sent events. Both media types
// sit under the same 200 response, and the event stream is described as a plain string.
Value json_or_stream_content() {
    return content({{"application/json", type_schema("object")}, {"text/event-stream", type_schema("string")}});
}

// Chat, legacy completions, Responses and Anthropic messages.
void add_generation_paths(Value& paths, const Value& error) {
    paths["/v1/chat/completions"] = post_item(with_body(
        operation("createChatCompletion", "OpenAI chat completions (streaming via \"stream\": true)",
                  responses(ok_response("chat completion or an SSE stream", json_or_stream_content()), error,
                            {"400", "401", "429"})),
        json_request_body(ref_schema("#/components/schemas/ChatCompletionRequest"))));

    paths["/v1/completions"] = post_item(with_body(
        operation("createCompletion", "OpenAI legacy text completions",
                  responses(ok_response("completion", json_object_content()), error, {"400"})),
        json_request_body(object_schema({{"model", type_schema("string")}, {"prompt", type_schema("string")}},
                                        {"model"}))));

    // `input` gets an empty schema, which accepts any JSON value, and it is not listed as
    // required; only `model` is.
    paths["/v1/responses"] = post_item(with_body(
        operation("createResponse", "OpenAI Responses (provider-native passthrough; streaming supported)",
                  responses(ok_response("response or an SSE event stream", json_or_stream_content()), error,
                            {"400", "401", "501"})),
        json_request_body(object_schema({{"model", type_schema("string")},
                                         {"input", Value::object()},
                                         {"stream", type_schema("boolean")}},
                                        {"model"}))));

    paths["/v1/messages"] = post_item(with_body(
        operation("createMessage", "Anthropic Messages (streaming supported)",
                  responses(ok_response("message or an SSE stream", json_or_stream_content()), error, {"400"})),
        json_request_body(object_schema({{"model", type_schema("string")},
                                         {"max_tokens", type_schema("integer")},
                                         {"messages", array_of(type_schema("object"))}},
                                        {"model", "messages"}))));
}

// The stored-response calls, the model list and the liveness probe.
void add_lifecycle_paths(Value& paths, const Value& error) {
    // Shared shape of the calls that address one stored response: no request body, the same three
    // error statuses and a single path parameter. The parameter is named after the {response_id}
    // placeholder, so the lambda fits only paths that contain it.
    const auto stored = [&](std::string_view id, std::string_view summary, std::string_view description) {
        Value op = operation(id, summary,
                             responses(ok_response(description, json_object_content()), error, {"401", "404", "501"}));
        op["parameters"] = Value::array({path_param("response_id", nullptr)});
        return op;
    };
    // Two methods share this path, so both are written through one reference. It is last used
    // before the next path is added, so it does not depend on surviving an insert into `paths`.
    Value& item = paths["/v1/responses/{response_id}"];
    item["get"] = stored("retrieveResponse", "Retrieve a tenant-scoped OpenAI response", "response");
    item["delete"] = stored("deleteResponse", "Delete a tenant-scoped OpenAI response", "deletion result");
    paths["/v1/responses/{response_id}/cancel"]["post"] =
        stored("cancelResponse", "Cancel a tenant-scoped OpenAI response", "cancelled response");
    paths["/v1/responses/{response_id}/input_items"]["get"] =
        stored("listResponseInputItems", "List input items for a tenant-scoped OpenAI response", "input item list");

    // The empty status list makes the loop in responses() do nothing, which leaves 200 as the only
    // documented status.
    paths["/v1/models"]["get"] = operation("listModels", "List the public model names this gateway serves",
                                           responses(ok_response("model list", json_object_content()), error, {}));

    // This response has a description, which OpenAPI requires, but no content, so no body is
    // documented for the probe.
    Value ok = Value::object();
    ok["description"] = "ok";
    Value healthz = operation("healthz", "Liveness probe", responses(std::move(ok), error, {}));
    // An empty security array on an operation overrides the document-wide requirement, which marks
    // the probe as callable without a key. Without this line it would inherit the key schemes set
    // in build_openapi_document.
    healthz["security"] = Value::array();
    paths["/healthz"]["get"] = std::move(healthz);
}

// Embeddings, rerank, images and audio.
void add_model_io_paths(Value& paths, const Value& error) {
    // Accepts one text or a list of texts: "a" matches the first alternative and ["a", "b"] the
    // second. No value can match both, as oneOf demands.
    Value input = Value::object();
    input["oneOf"] = Value::array({type_schema("string"), array_of(type_schema("string"))});
    paths["/v1/embeddings"] = post_item(with_body(
        operation("createEmbedding", "OpenAI embeddings",
                  responses(ok_response("embedding list", json_object_content()), error, {"400"})),
        json_request_body(object_schema({{"model", type_schema("string")}, {"input", std::move(input)}},
                                        {"model", "input"}))));

    paths["/v1/rerank"] = post_item(with_body(
        operation("createRerank", "Cohere/Jina rerank",
                  responses(ok_response("ranked results", json_object_content()), error, {"400"})),
        json_request_body(object_schema({{"model", type_schema("string")},
                                         {"query", type_schema("string")},
                                         {"documents", array_of(type_schema("string"))},
                                         {"top_n", type_schema("integer")},
                                         {"return_documents", type_schema("boolean")}},
                                        {"model", "query", "documents"}))));

    // The schema starts as a plain string and is then narrowed to two values. It has to be
    // complete before it is moved into the property list below.
    Value response_format = type_schema("string");
    response_format["enum"] = string_array({"url", "b64_json"});
    paths["/v1/images/generations"] = post_item(with_body(
        operation("createImage", "OpenAI image generation",
                  responses(ok_response("image list", json_object_content()), error, {"400"})),
        json_request_body(object_schema({{"model", type_schema("string")},
                                         {"prompt", type_schema("string")},
                                         {"n", type_schema("integer")},
                                         {"response_format", std::move(response_format)}},
                                        {"model", "prompt"}))));

    Value audio = type_schema("string");
    audio["format"] = "binary";
    paths["/v1/audio/speech"] = post_item(with_body(
        operation("createSpeech", "OpenAI text-to-speech (binary audio response)",
                  responses(ok_response("audio bytes", content({{"audio/*", std::move(audio)}})), error, {"400"})),
        json_request_body(object_schema({{"model", type_schema("string")},
                                         {"input", type_schema("string")},
                                         {"voice", type_schema("string")}},
                                        {"model", "input"}))));

    // Shared shape of the two audio upload calls. The body is put together by hand because
    // json_request_body would label it application/json, while these take multipart form data
    // described by the AudioUpload component.
    const auto upload = [&](std::string_view id, std::string_view summary, std::string_view description) {
        Value body = Value::object();
        body["content"] = content({{"multipart/form-data", ref_schema("#/components/schemas/AudioUpload")}});
        body["required"] = true;
        // The transcript may come back as JSON or as plain text, so both media types are listed
        // for the 200 response.
        Value text = content({{"application/json", type_schema("object")}, {"text/plain", type_schema("string")}});
        return post_item(
            with_body(operation(id, summary, responses(ok_response(description, std::move(text)), error, {"400"})),
                      std::move(body)));
    };
    paths["/v1/audio/transcriptions"] =
        upload("createTranscription", "OpenAI speech-to-text (multipart upload)", "transcript");
    paths["/v1/audio/translations"] =
        upload("createTranslation", "OpenAI audio translation to English (multipart upload)", "translation");
}

// The MCP pass-through: the server's base URL and a downstream path under it.
void add_mcp_paths(Value& paths, const Value& error) {
    // Builds the response set anew for each MCP operation. The 200 entry has only a description,
    // since what the downstream server sends back is not described by a schema.
    const auto mcp_responses = [&](std::string_view ok_description) {
        Value ok = Value::object();
        ok["description"] = ok_description;
        return responses(std::move(ok), error, {"401", "403", "404", "502"});
    };
    // Builds a whole path item with three methods. The two MCP paths differ only in their
    // operation ids and parameters, so those are passed in and the rest stays identical.
    const auto item = [&](std::string_view get_id, std::string_view post_id, std::string_view delete_id,
                          Value parameters) {
        Value v = Value::object();
        v["delete"] = operation(delete_id, "Close a downstream MCP session or resource",
                                mcp_responses("downstream MCP response"));
        v["get"] = operation(get_id, "Open an authenticated MCP event stream",
                             mcp_responses("downstream MCP response or SSE stream"));
        // Parameters placed on the path item apply to the three operations beside them, so they
        // need not be repeated in each one.
        v["parameters"] = std::move(parameters);
        // Unlike json_request_body this sets no "required" member, and OpenAPI then treats the
        // body as optional.
        Value body = Value::object();
        body["content"] = json_object_content();
        v["post"] = with_body(operation(post_id, "Send an authenticated MCP message",
                                        mcp_responses("downstream MCP response or SSE stream")),
                              std::move(body));
        return v;
    };
    const char* server_description = "organization-scoped MCP server slug";
    paths["/mcp/{server}"] =
        item("mcpRootGet", "mcpRootPost", "mcpRootDelete", Value::array({path_param("server", server_description)}));
    paths["/mcp/{server}/{path}"] =
        item("mcpGet", "mcpPost", "mcpDelete",
             Value::array({path_param("server", server_description),
                           path_param("path",
                                      "optional downstream MCP path; omit the segment to call the registered base URL")}));
}

// Holds the definitions that the rest of the document refers to by name. Renaming a member here
// breaks the matching "$ref" or security entry without any error at build time.
Value make_components() {
    Value c = Value::object();
    // This reference is finished with before "schemas" is added to c, so the order of the two
    // blocks matters if an insert can move existing members.
    Value& schemes = c["securitySchemes"];
    // The member names apiKeyAuth and bearerAuth are the ones build_openapi_document lists under
    // "security".
    schemes["apiKeyAuth"] = {{"description", "virtual key as `x-api-key: <key>`"},
                             {"in", "header"},
                             {"name", "x-api-key"},
                             {"type", "apiKey"}};
    schemes["bearerAuth"] = {
        {"description", "virtual key as `Authorization: Bearer <key>`"}, {"scheme", "bearer"}, {"type", "http"}};

    Value& schemas = c["schemas"];
    Value stream = type_schema("boolean");
    stream["default"] = false;
    Value model = type_schema("string");
    model["description"] = "a public model name served by this gateway";
    schemas["ChatCompletionRequest"] = object_schema({{"max_tokens", type_schema("integer")},
                                                      {"messages", array_of(type_schema("object"))},
                                                      {"model", std::move(model)},
                                                      {"stream", std::move(stream)},
                                                      {"temperature", type_schema("number")}},
                                                     {"model", "messages"});
    // A string with format "binary" is the customary way to describe an uploaded file in a form
    // schema.
    Value file = type_schema("string");
    file["format"] = "binary";
    Value response_format = type_schema("string");
    response_format["enum"] = string_array({"json", "text", "verbose_json", "srt", "vtt"});
    schemas["AudioUpload"] = object_schema(
        {{"file", std::move(file)}, {"model", type_schema("string")}, {"response_format", std::move(response_format)}},
        {"model", "file"});
    // An error body writes an absent code or param as null.
    Value string_or_null = Value::object();
    // A list of types is JSON Schema usage that OpenAPI 3.1 accepts; 3.0 had a separate "nullable"
    // flag instead. The value is used for both `code` and `param` below, so it is copied, not
    // moved.
    string_or_null["type"] = string_array({"string", "null"});
    Value error_fields = object_schema({{"code", string_or_null},
                                        {"message", type_schema("string")},
                                        {"param", string_or_null},
                                        {"type", type_schema("string")}},
                                       {});
    // The fields are nested one level down, so an error body has the form {"error": {"message":
    // ..., "type": ...}}. Neither level lists required members.
    schemas["Error"] = object_schema({{"error", std::move(error_fields)}}, {});
    return c;
}

}  // namespace

// Builds a new tree on each call and keeps nothing between calls, so the caller owns the result
// and may change it freely.
Value build_openapi_document() {
    const Value error = make_error_response();

    Value doc = Value::object();
    doc["openapi"] = "3.1.0";
    doc["info"] = {{"description",
                    "OpenAI/Anthropic-compatible AI gateway and load balancer. Requests are authenticated with a "
                    "virtual key and routed to an upstream provider selected by the route's balancing strategy."},
                   {"license", {{"name", "Apache-2.0"}}},
                   {"title", "zarvex gateway"},
                   {"version", kServiceVersion}};
    // The relative URL resolves against the address the document was fetched from, so no host name
    // has to be configured.
    doc["servers"] = Value::array({{{"description", "this gateway"}, {"url", "/"}}});
    Value bearer = Value::object();
    bearer["bearerAuth"] = Value::array();
    Value api_key = Value::object();
    api_key["apiKeyAuth"] = Value::array();
    // Separate array entries are alternatives: a bearer token or an x-api-key header is enough.
    // Putting both names into one object would demand both at once. The empty arrays inside mean
    // that no scopes are requested.
    doc["security"] = Value::array({std::move(bearer), std::move(api_key)});

    // The four groups write to different path keys, so their order does not matter, but all of
    // them have to run before `paths` is moved into the document.
    Value paths = Value::object();
    add_generation_paths(paths, error);
    add_lifecycle_paths(paths, error);
    add_model_io_paths(paths, error);
    add_mcp_paths(paths, error);
    doc["paths"] = std::move(paths);
    doc["components"] = make_components();
    return doc;
}

}  // namespace zarvex::gateway::api_doc
