/*
 * Maps the PII sanitizer section to its record and interprets the header value by which a caller
 * asks for restoration. The record table only reads values; URL and limit rules are checked in
 * `validate_pii_sanitizer`.
 */
#include "core/config/pii_records.hpp"

#include "core/config/text_checks.hpp"

namespace zarvex::core::config {

const RecordDesc<PiiSanitizerConfig>& PiiSanitizerConfig::describe() {
    using R = PiiSanitizerConfig;
    // `max_body_bytes` names its codec explicitly instead of taking the default for its 64-bit
    // type, and `auth` is left out on writing when it has no value.
    static const RecordDesc<R> d{"PiiSanitizerConfig",
                                 {
                                     field<&R::enabled>("enabled"),
                                     field<&R::url>("url"),
                                     field<&R::restore_url>("restore_url"),
                                     field<&R::direction>("direction"),
                                     field<&R::restoration>("restoration"),
                                     field<&R::streaming>("streaming"),
                                     field<&R::timeout_ms>("timeout_ms"),
                                     field<&R::max_retries>("max_retries"),
                                     field<&R::failure_mode>("failure_mode"),
                                     field<&R::max_body_bytes, Usize>("max_body_bytes"),
                                     field<&R::entities>("entities"),
                                     field<&R::auth, void, omit_none>("auth"),
                                 }};
    return d;
}
bool pii_restore_header_value_is_true(std::string_view value) {
    const std::string_view t = text::trim(value);
    auto iequals = [&](std::string_view word) {
        // Comparing lengths first keeps `word[i]` in range and rules out prefixes: "yes please"
        // does not count as "yes".
        if (t.size() != word.size()) return false;
        for (std::size_t i = 0; i < t.size(); ++i) {
            char c = t[i];
            // Only the header's letters are folded, so the words passed in must be lower case. "
            // YES " is trimmed, folded and accepted; "on" is refused.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != word[i]) return false;
        }
        return true;
    };
    return iequals("true") || iequals("yes") || iequals("1");
}

}  // namespace zarvex::core::config
