#pragma once
// The gateway's own OpenAPI 3.1 document: 22 operations on 17 paths, the same for every
// configuration. Built as a value tree whose objects keep their members in key-byte
// order, so the serialised text is fixed whatever order the builder inserts in.

#include "core/json/writer.hpp"

namespace zarvex::gateway::api_doc {

// The service's version, shared by the document's `info` and the service index.
inline constexpr const char* kServiceVersion = "0.1.0";

core::json::Value build_openapi_document();

}  // namespace zarvex::gateway::api_doc
