#pragma once
// A client response's body as the body of a server response: handed on chunk by chunk as it
// arrives, with back-pressure (the next chunk is read only once the last one is written). A
// failure of the upstream body ends the server's body with an error, which cuts the
// connection to the client.

#include <memory>

#include "net/http/response.hpp"
#include "net/http_client/http_client.hpp"

namespace zarvex::net {

std::unique_ptr<http::BodyStream> response_body_stream(HttpResponse response);

}  // namespace zarvex::net
