#pragma once
// Removing credentials from text before it is written to a log row or a log line.

#include <cstddef>
#include <string>
#include <string_view>

namespace zarvex::gateway::request_log {

// Replaces the user information of every URL in `text` ("scheme://user:pass@host" becomes
// "scheme://***@host") and the value of every `password` query parameter with "***".
std::string redact_credentials(std::string_view text);

}  // namespace zarvex::gateway::request_log
