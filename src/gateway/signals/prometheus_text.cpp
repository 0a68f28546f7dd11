#include "gateway/signals/prometheus_text.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/text/ascii.hpp"
#include "core/text/whitespace.hpp"

namespace zarvex::gateway::signals {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value token of a sample line whose name is already known: the first token after the
// last "}" when the line has a label set, else the line's second token.
std::optional<std::string_view> value_token(std::string_view line, std::size_t name_end) {
    std::string_view rest;
    if (line.find('{') != std::string_view::npos) {
        rest = line.substr(line.rfind('}') == std::string_view::npos ? line.size() : line.rfind('}') + 1);
    } else {
        rest = line.substr(name_end);
    }
    const auto tokens = core::text::split_whitespace(rest);
    if (tokens.empty()) return std::nullopt;
    return tokens.front();
}

}  // namespace

std::optional<double> parse_sample_value(std::string_view token) {
    std::string_view body = token;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (core::text::ascii_iequals(body, "inf") || core::text::ascii_iequals(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (core::text::ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // digits [ "." digits ] with at least one digit on either side of the point.
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    // The form is checked; strtod reads it (the process keeps the "C" locale, so the point is
    // "."; an exponent beyond range gives inf or 0).
    const std::string text(token);
    return std::strtod(text.c_str(), nullptr);
}

std::optional<double> sum_metric_samples(std::string_view text, std::span<const std::string_view> names) {
    for (std::string_view name : names) {
        double sum = 0.0;
        bool found = false;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(start, end - start);
            start = end + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            line = core::text::trim(line);
            if (line.empty() || line.front() == '#') continue;
            const std::size_t name_end = std::min(line.find('{'), line.find(' '));
            const std::string_view line_name = line.substr(0, std::min(name_end, line.size()));
            if (line_name != name) continue;
            const auto token = value_token(line, line_name.size());
            if (!token) continue;
            if (const auto v = parse_sample_value(*token)) {
                sum += *v;
                found = true;
            }
        }
        if (found) {
            if (!std::isfinite(sum)) return std::nullopt;
            return sum;
        }
    }
    return std::nullopt;
}

}  // namespace zarvex::gateway
