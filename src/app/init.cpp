/*
 * Creates a starter configuration and a matching environment file, linked by one set of random
 * secrets: the environment file holds the secrets, the configuration only the digest of the
 * virtual key. run_init rejects clashing or existing paths, renders both texts in memory, and then
 * writes the environment file before the configuration. Without force, files are created
 * exclusively; with force, each is written under a temporary name and renamed into place. Printed
 * commands go through the shell quoting helpers, so unusual paths can be pasted as they are.
 */
#include "app/init.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/random.hpp"
#include "gateway/auth/key_digest.hpp"

namespace zarvex::app {

using core::CoreError;
using core::IoError;
using core::Result;

namespace {

// Takes the error number as a value, so callers must read errno before another call can change it.
CoreError io_failure(int err, std::string_view what, const std::string& path) {
    return CoreError::io(IoError{err, fmt::format("cannot {} {}: {}", what, path, std::strerror(err))});
}

// Looks at the entry itself, so a symbolic link counts as existing even when its target is
// missing.
bool path_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// write may accept only part of the text: if it takes 300 of 500 bytes, the loop drops those 300
// and goes round again with 200. An interrupted call is retried, and any other error ends the
// loop.
Result<void> write_all(int fd, std::string_view text, const std::string& path) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_failure(errno, "write", path);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    // Success is reported only after the data is flushed to storage, so replace_file never renames
    // a file whose contents failed to sync.
    if (::fsync(fd) != 0) return io_failure(errno, "write", path);
    return {};
}

std::string refusal(const std::string& path) {
    return fmt::format("refusing to overwrite {}: the file exists; pass --force to replace it", path);
}

// The path as a word that `.` (source) takes as a file, not as a name searched in PATH.
std::string source_word(const std::string& path) {
    // "zarvex.env" becomes "./zarvex.env", while "conf/zarvex.env" already contains a slash and is
    // only quoted.
    if (path.find('/') == std::string::npos) return shell_quote("./" + path);
    return shell_quote(path);
}

}  // namespace

InitSecrets generate_init_secrets() {
    InitSecrets s;
    s.admin_token = core::random_hex(32);
    s.internal_token = core::random_hex(32);
    s.key_pepper = core::random_hex(32);
    // The prefix is part of the key: the digest covers the whole string, including "zvk_".
    s.virtual_key = "zvk_" + core::random_hex(24);
    return s;
}

// Delegates to the gateway's own digest function, so the hash in the configuration is not computed
// by a second implementation that could drift from it.
std::string virtual_key_digest(std::string_view pepper, std::string_view key) {
    return gateway::auth::compute_key_digest(pepper, key);
}

// Receives the digest rather than the secrets, so this text cannot leak them. It is a fmt
// template: literal braces, as in the commented targets line, must be doubled.
std::string starter_config_text(std::string_view key_hash, std::string_view env_file) {
    return fmt::format(
        R"(# zarvex configuration, written by `zarvex init`.
#
# This file holds no secret. The admin and internal tokens, the key pepper and the first
# virtual key are in the environment file {env}; load it into the environment of every
# zarvex process (for example `set -a && . {source} && set +a`).

[server]
# Loopback only; set "0.0.0.0" to accept connections from other hosts.
host = "127.0.0.1"
port = 4000
# Every request must present a virtual key.
require_auth = true

# The first virtual key, known here by its digest only: the lower-case hex SHA-256 of
# ZARVEX_KEY_PEPPER, one 0x1F byte and ZARVEX_VIRTUAL_KEY. A gateway started without the
# same ZARVEX_KEY_PEPPER does not accept the key.
[[db_virtual_keys]]
id = "{id}"
key_hash = "{hash}"

# Until a provider and a route are added, the built-in model "fake-llm" answers every
# endpoint. A provider whose key comes from the environment, and a route to it:
#
# [[providers]]
# name = "openai"
# kind = "openai"
# api_base = "https://api.openai.com"
# api_key_env = "OPENAI_API_KEY"
#
# [[routes]]
# model = "gpt-4o-mini"
# targets = [{{ provider = "openai", weight = 1 }}]
)",
        fmt::arg("env", env_file), fmt::arg("source", source_word(std::string(env_file))),
        fmt::arg("id", kFirstKeyId), fmt::arg("hash", key_hash));
}

// Values are written unquoted, which works because hex digits and the "zvk_" prefix mean nothing
// special to a shell. A secret format with other characters would need quoting here.
std::string env_file_text(const InitSecrets& s) {
    return fmt::format(
        R"(# zarvex secrets, written by `zarvex init`. Keep this file private: it is readable by its
# owner only. Load it into the environment of every zarvex process, for example with
# `set -a && . <this file> && set +a`.

# Bearer token of the control plane's management API (and of gateway snapshot polls).
{admin_var}={admin}
# Bearer token of the control plane's /internal/* channel.
{internal_var}={internal}
# Pepper mixed into every virtual-key digest.
{pepper_var}={pepper}
# The first virtual key: clients send it as "Authorization: Bearer ...".
{key_var}={key}
)",
        fmt::arg("admin_var", kAdminTokenVar), fmt::arg("admin", s.admin_token),
        fmt::arg("internal_var", kInternalTokenVar), fmt::arg("internal", s.internal_token),
        fmt::arg("pepper_var", kKeyPepperVar), fmt::arg("pepper", s.key_pepper), fmt::arg("key_var", kVirtualKeyVar),
        fmt::arg("key", s.virtual_key));
}

Result<void> write_new_file(const std::string& path, std::string_view text, mode_t mode) {
    // O_EXCL makes the existence check and the creation one atomic step. The mode applies from
    // creation, less the umask, so a 0600 file is never briefly open to others.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST) return CoreError::config(refusal(path));
        return io_failure(errno, "create", path);
    }
    Result<void> written = write_all(fd, text, path);
    // A close error is recorded only if writing had succeeded, which keeps the first error as the
    // reported one.
    if (::close(fd) != 0 && written) written = io_failure(errno, "write", path);
    // Removes a partial file. Exclusive creation succeeded above, so the file came from this call
    // and not from someone else.
    if (!written) ::unlink(path.c_str());
    return written;
}

// Readers of the path see either the old contents or the complete new ones. The new file takes the
// given mode rather than the old file's, and a symbolic link at the path is itself replaced.
Result<void> replace_file(const std::string& path, std::string_view text, mode_t mode) {
    const std::filesystem::path target(path);
    // The temporary file sits beside the target because rename cannot cross filesystems:
    // "conf/a.toml" is written first as "conf/.a.toml.tmp-" plus random hex.
    const std::string temp =
        (target.parent_path() / ("." + target.filename().string() + ".tmp-" + core::random_hex(6))).string();
    if (auto r = write_new_file(temp, text, mode); !r) return r;
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // unlink may change errno, so the rename error is saved first.
        const int err = errno;
        ::unlink(temp.c_str());
        return io_failure(err, "replace", path);
    }
    return {};
}

std::string shell_quote(std::string_view text) {
    // Words made only of these characters are returned unquoted. An empty word is excluded because
    // it would vanish from a command line; it becomes ''.
    const bool safe = !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                              "0123456789@%+=:,./-_") == std::string_view::npos;
    if (safe) return std::string(text);
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // A single quote cannot appear inside single quotes, so the string is closed, an
            // escaped quote added and the string reopened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out += "'";
    return out;
}

Result<void> run_init(const InitArgs& args, std::FILE* out) {
    std::error_code ec;
    // weakly_canonical also accepts paths that do not exist yet, so two spellings of one location
    // can be matched. On error it returns an empty path, and the emptiness test below keeps two
    // failures from counting as the same file.
    const auto config_abs = std::filesystem::weakly_canonical(args.config, ec);
    const auto env_abs = std::filesystem::weakly_canonical(args.env_file, ec);
    if (args.config == args.env_file || (!config_abs.empty() && config_abs == env_abs))
        return CoreError::config("the configuration file and the environment file must be different files");

    // Both paths are checked before anything is written, so a refusal here leaves neither file
    // behind. Exclusive creation below still catches a file that appears after this check.
    if (!args.force) {
        for (const auto* path : {&args.config, &args.env_file}) {
            if (path_exists(*path)) return CoreError::config(refusal(*path));
        }
    }

    const InitSecrets secrets = generate_init_secrets();
    const std::string env_text = env_file_text(secrets);
    const std::string config_text =
        starter_config_text(virtual_key_digest(secrets.key_pepper, secrets.virtual_key), args.env_file);

    // The environment file first: a configuration never refers to a pepper that was not kept.
    if (args.force) {
        if (auto r = replace_file(args.env_file, env_text, 0600); !r) return r;
        if (auto r = replace_file(args.config, config_text, 0644); !r) return r;
    } else {
        if (auto r = write_new_file(args.env_file, env_text, 0600); !r) return r;
        // If the configuration cannot be created, the environment file made just above is removed;
        // left behind, it would make the next run without --force refuse to start.
        if (auto r = write_new_file(args.config, config_text, 0644); !r) {
            ::unlink(args.env_file.c_str());
            return r;
        }
    }

    const std::string config_word = shell_quote(args.config);
    fmt::print(out, "wrote {}: starter configuration (no secrets; the first virtual key by its digest only)\n",
               args.config);
    // Only the variable names are printed, never their values.
    fmt::print(out, "wrote {} (owner-only, mode 0600): {}, {}, {}, {}\n", args.env_file, kAdminTokenVar,
               kInternalTokenVar, kKeyPepperVar, kVirtualKeyVar);
    // In "${key}" the dollar sign is literal and {key} is replaced by the variable's name, so the
    // printed command lets the shell supply the key and the key itself stays out of the output.
    fmt::print(out,
               "\nTo start:\n"
               "  set -a && . {env} && set +a\n"
               "  zarvex check --config {cfg}\n"
               "  zarvex gateway --config {cfg}\n"
               "  zarvex control --config {cfg}\n"
               "Then call the gateway with the virtual key:\n"
               "  curl http://127.0.0.1:4000/v1/chat/completions -H \"Authorization: Bearer ${key}\" "
               "-H 'content-type: application/json' "
               "-d '{{\"model\":\"fake-llm\",\"messages\":[{{\"role\":\"user\",\"content\":\"hello\"}}]}}'\n",
               fmt::arg("env", source_word(args.env_file)), fmt::arg("cfg", config_word),
               fmt::arg("key", kVirtualKeyVar));
    std::fflush(out);
    return {};
}

}  // namespace zarvex::app
