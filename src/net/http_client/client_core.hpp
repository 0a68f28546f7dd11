#pragma once
// Internal: the shared, immutable part of a client.

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "net/http_client/http_client.hpp"
#include "net/http_client/proxy.hpp"

namespace zarvex::net {

struct ClientCore {
    HttpClientOptions options;
    std::shared_ptr<boost::asio::ssl::context> tls;
    std::string ca_set;  // the CA bundle list as one text, part of pool keys
    EnvironmentProxies environment;
    ResolverHook resolver;
};

}  // namespace zarvex::net
