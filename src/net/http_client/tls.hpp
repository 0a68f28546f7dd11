#pragma once
// The client side of TLS: a context trusting the system's public roots plus extra PEM
// bundles, and the per-connection name checks.

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace zarvex::net {

// Fails with the config errors "CA bundle '{}' cannot be read: {}", "CA bundle '{}'
// contains malformed PEM: {}" and "failed to build upstream TLS client: {}".
core::Result<std::shared_ptr<boost::asio::ssl::context>> make_client_tls_context(
    const std::vector<std::string>& ca_bundle_paths);

// Sets SNI (for host names) and the name or IP address the certificate must match.
// Returns false when OpenSSL refuses the settings.
bool configure_tls_peer(SSL* ssl, const std::string& host, bool host_is_ip);

// The last OpenSSL error queue entry as text, or `fallback` when the queue is empty.
std::string openssl_error_text(const std::string& fallback);

}  // namespace zarvex::net
