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
    // Distinguishes clients in the shared per-worker pool, so that a connection made under
    // one client's resolver hook and trust is never handed to another client.
    std::uint64_t id = 0;
    EnvironmentProxies environment;
    ResolverHook resolver;
};

}  // namespace zarvex::net
