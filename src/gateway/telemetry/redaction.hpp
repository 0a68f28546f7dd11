#pragma once
// Removing credentials and cutting text before it is written to a log row or a log line.

#include <cstddef>
#include <string>
#include <string_view>

namespace zarvex::gateway::telemetry {

// Replaces the user information of every URL in `text` ("scheme://user:pass@host" becomes
// "scheme://***@host") and the value of every `password` query parameter with "***".
std::string redact_credentials(std::string_view text);

// `bytes` as valid UTF-8: every byte that does not start or continue a well-formed sequence
// becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// The longest prefix of valid UTF-8 `text` that has at most `max_bytes` bytes and does not
// split a character.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace zarvex::gateway::telemetry
