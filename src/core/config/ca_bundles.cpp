/*
 * Works out which CA bundle files apply and checks that each one can be read and holds a
 * certificate. `resolve_ca_bundles` gathers the paths of the providers and of the global list, and
 * hands each distinct one to `load_ca_bundle_file`, which reads it within a size limit and counts
 * its PEM sections. Problems are collected as texts, so one run reports all the bad files. In
 * these checks an empty optional means success.
 */
#include "core/config/ca_bundles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/env.hpp"
#include "core/text/utf8.hpp"

namespace zarvex::core::config {
namespace {

std::vector<std::string> global_bundles(const GatewayConfig& config) {
    // The variable replaces `tls.ca_bundles`; the two are not merged. Its value is one path and is
    // not split.
    if (auto env = env_var(kCaBundleEnv)) return {*env};
    return config.tls.ca_bundles;
}

std::string openssl_error_text(unsigned long e) {
    if (e == 0) return "unknown PEM error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    // Prefers the short reason; the buffer with the full error string serves codes that have no
    // reason text.
    if (const char* reason = ERR_reason_error_string(e)) return reason;
    return buf;
}

// The number of CERTIFICATE sections, or the reader's message for the first malformed one.
std::variant<std::size_t, std::string> count_pem_certificates(const std::string& content) {
    // The BIO reads `content` in place, so the string must outlive it. The cast to `int` fits
    // because the caller limits bundles to 16 MiB.
    BIO* bio = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    if (bio == nullptr) return std::string("cannot allocate a memory buffer");
    std::size_t certs = 0;
    std::variant<std::size_t, std::string> result;
    while (true) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        // Empties the error queue so that the peek below sees only what this read reported.
        ERR_clear_error();
        if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
            const unsigned long e = ERR_peek_last_error();
            // The PEM reader also reports the normal end of input as an error: no further start
            // line. A file without any PEM section ends here too, with a count of 0.
            if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
                result = certs;
            } else {
                result = openssl_error_text(e);
            }
            break;
        }
        // Other sections, such as a private key, are passed over without being an error. Two
        // certificates and a key count as 2. The decoded bytes are not parsed as X.509.
        if (std::strcmp(name, "CERTIFICATE") == 0) ++certs;
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_clear_error();
    BIO_free(bio);
    return result;
}

}  // namespace

Result<std::string> read_whole_file(const std::string& path, bool require_utf8, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return CoreError::io(IoError::from_errno(errno));
    const auto too_large = [&] {
        ::close(fd);
        // The shift turns the byte limit back into MiB: 16 << 20 is shown as 16.
        return CoreError::io(IoError{EFBIG, fmt::format("file is larger than the limit of {} MiB", max_bytes >> 20)});
    };
    // A regular file's size is known up front; other files (pipes) are bounded as read.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return too_large();
    std::string out;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal came before any data was read, so the same read is tried again.
            if (errno == EINTR) continue;
            // Saved first, because `close` may overwrite `errno`.
            const int err = errno;
            ::close(fd);
            return CoreError::io(IoError::from_errno(err));
        }
        if (n == 0) break;
        // Checked before appending, so `out` never passes the limit, even when a regular file
        // grows after `fstat`. A file of exactly `max_bytes` is accepted.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked on the whole content, since a multi-byte character can be split between two reads.
    if (require_utf8 && !text::is_valid_utf8(out))
        return CoreError::io(IoError{EILSEQ, "stream did not contain valid UTF-8"});
    return out;
}

std::vector<std::string> ca_bundle_from_env(const GatewayConfig& config, const ProviderConfig& provider) {
    // An empty list is still a list: it keeps the global bundles away from this provider.
    if (provider.ca_bundles) return *provider.ca_bundles;
    return global_bundles(config);
}

std::optional<std::string> load_ca_bundle_file(const std::string& path) {
    auto content = read_whole_file(path, false, kMaxCaBundleBytes);
    // `read_whole_file` fails only with I/O errors, so `io_error()` is there to be read.
    if (!content) return fmt::format("CA bundle '{}' cannot be read: {}", path, content.error().io_error()->message);
    auto counted = count_pem_certificates(*content);
    if (auto* msg = std::get_if<std::string>(&counted))
        return fmt::format("CA bundle '{}' contains malformed PEM: {}", path, *msg);
    if (std::get<std::size_t>(counted) == 0) return fmt::format("CA bundle '{}' contains no PEM certificates", path);
    return std::nullopt;
}

std::optional<std::vector<std::string>> resolve_ca_bundles(const GatewayConfig& config) {
    // std::filesystem::path compares component by component, so "a//b" equals "a/b".
    std::set<std::filesystem::path> seen;
    std::vector<std::string> problems;
    auto visit = [&](const std::string& p) {
        // Recorded before loading, so a bad file named by three providers gives one problem text.
        if (!seen.insert(std::filesystem::path(p)).second) return;
        if (auto msg = load_ca_bundle_file(p)) problems.push_back(std::move(*msg));
    };
    for (const auto& provider : config.providers)
        for (const auto& p : ca_bundle_from_env(config, provider)) visit(p);
    // Visited even when every provider has a list of its own.
    for (const auto& p : global_bundles(config)) visit(p);
    if (problems.empty()) return std::nullopt;
    return problems;
}

}  // namespace zarvex::core::config
