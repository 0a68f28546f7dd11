#pragma once
// Number texts: the shortest round-trip decimal forms used in JSON output and in messages.

#include <cstddef>
#include <string>
#include <string_view>

namespace zarvex::core {

// JSON form of a double: the shortest decimal that reads back to the same value, an
// integral value keeping its fraction ("1.0"), exponent form outside the plain range
// ("1e21", "1e-7", "1.5e300"). Not-finite values give "null".
std::string format_json_f64(double v);
void append_json_f64(std::string& out, double v);
// The same text written into `out`; its length. The longest ("-0.0000" and 17 digits, or
// "-1.7976931348623157e308") fits with room to spare.
inline constexpr std::size_t kJsonFloatChars = 32;
std::size_t write_json_f64(char (&out)[kJsonFloatChars], double v);

// The same for a single-precision value, using its own shortest digits ("0.05", not the
// widened 0.05000000074505806).
std::string format_json_f32(float v);
void append_json_f32(std::string& out, float v);

// Display form for messages: shortest round-trip digits written out in full, without an
// exponent and without a trailing ".0" ("0", "-1.5", "1000000000000000000000"); "NaN",
// "inf" and "-inf" for the values that are not finite.
std::string format_display_f64(double v);

}  // namespace zarvex::core
