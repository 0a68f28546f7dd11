/*
 * Builds an OpenSSL client context and sets up the name check on single connections. The context
 * starts from the system's default roots with TLS 1.2 as the floor; then each bundle is read into
 * memory and its certificates go into the context's own store, and the first failure ends the
 * build with a config error. Failure texts come from OpenSSL's error queue, which belongs to the
 * thread and outlives a call, so the helpers empty it wherever an old entry could pass for a new
 * one.
 */
#include "net/http_client/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/error.hpp"

namespace zarvex::net {

namespace ssl = boost::asio::ssl;

std::string openssl_error_text(const std::string& fallback) {
    // Takes the newest entry, then empties the whole queue, so that a later call cannot report
    // this failure again.
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// Adds every certificate of a PEM text to the store; the error text on malformed input.
std::optional<std::string> add_pem_certificates(X509_STORE* store, const std::string& pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return openssl_error_text("out of memory");
    // An entry left by earlier work would be taken below for the reason the parsing stopped.
    ERR_clear_error();
    for (;;) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        // Null means either the end of the text or a broken block, and only the queue tells which.
        // An empty text ends here on the first pass with nothing added.
        if (!cert) {
            unsigned long err = ERR_peek_last_error();
            if (err == 0 || (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
                ERR_clear_error();
                return std::nullopt;  // no further certificate
            }
            return openssl_error_text("malformed certificate");
        }
        int ok = X509_STORE_add_cert(store, cert);
        // The store takes its own reference when the add succeeds, so this one is released on both
        // outcomes.
        X509_free(cert);
        if (!ok) {
            unsigned long err = ERR_peek_last_error();
            // The same certificate twice is harmless.
            if (ERR_GET_LIB(err) == ERR_LIB_X509 && ERR_GET_REASON(err) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                ERR_clear_error();
                continue;
            }
            return openssl_error_text("certificate cannot be added");
        }
    }
}

// Reads a whole file; returns 0 or the errno value.
int read_file(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buf[65536];
    for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may overwrite errno, so the read's error is saved first.
            int err = errno;
            ::close(fd);
            return err;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return 0;
}

}  // namespace

core::Result<std::shared_ptr<ssl::context>> make_client_tls_context(const std::vector<std::string>& paths) {
    std::shared_ptr<ssl::context> ctx;
    try {
        ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        ctx->set_default_verify_paths();
        ctx->set_verify_mode(ssl::verify_peer);
    } catch (const boost::system::system_error& e) {
        return core::CoreError::config("failed to build upstream TLS client: " + openssl_error_text(e.what()));
    }
    for (const auto& path : paths) {
        std::string text;
        if (int err = read_file(path, text)) {
            return core::CoreError::config("CA bundle '" + path + "' cannot be read: " + std::strerror(err));
        }
        if (auto bad = add_pem_certificates(SSL_CTX_get_cert_store(ctx->native_handle()), text)) {
            return core::CoreError::config("CA bundle '" + path + "' contains malformed PEM: " + *bad);
        }
    }
    return ctx;
}

// Must run before the handshake, which is when the name is sent and the certificate compared.
bool configure_tls_peer(SSL* ssl, const std::string& host, bool host_is_ip) {
    if (host_is_ip) {
        // SNI carries host names only, so an address is just set as the value to match.
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    }
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
    // A wildcard must then fill a whole label: *.example.com can match, w*.example.com cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, host.c_str()) == 1;
}

}  // namespace zarvex::net
