#include "core/config/toml_value.hpp"

#include "core/text/utf8.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace zarvex::core::config {
namespace {


std::string date_text(const toml::date& d) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<unsigned>(d.year), static_cast<unsigned>(d.month),
                       static_cast<unsigned>(d.day));
}

std::string time_text(const toml::time& t) {
    std::string s = fmt::format("{:02}:{:02}:{:02}", static_cast<unsigned>(t.hour), static_cast<unsigned>(t.minute),
                                static_cast<unsigned>(t.second));
    if (t.nanosecond != 0) {
        std::string frac = fmt::format("{:09}", t.nanosecond);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        s += '.';
        s += frac;
    }
    return s;
}

std::string offset_text(const toml::time_offset& o) {
    if (o.minutes == 0) return "Z";
    const int m = o.minutes < 0 ? -o.minutes : o.minutes;
    return fmt::format("{}{:02}:{:02}", o.minutes < 0 ? '-' : '+', m / 60, m % 60);
}

// Byte offsets of the file's lines, to recover the text of a date-time as written.
struct SourceText {
    std::string_view text;
    std::vector<std::size_t> line_starts;

    explicit SourceText(std::string_view t) : text(t) {
        line_starts.push_back(0);
        for (std::size_t i = 0; i < t.size(); ++i)
            if (t[i] == '\n') line_starts.push_back(i + 1);
    }
    // Offset of a 1-based line and code-point column, or npos.
    std::size_t offset(std::size_t line, std::size_t column) const {
        if (line == 0 || line > line_starts.size() || column == 0) return std::string_view::npos;
        std::size_t i = line_starts[line - 1];
        for (std::size_t c = 1; c < column; ++c) {
            if (i >= text.size()) return std::string_view::npos;
            ++i;
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        }
        return i;
    }
    // The written text of a node, when its source region is known.
    std::optional<std::string> slice(const toml::source_region& r) const {
        const auto b = offset(r.begin.line, r.begin.column);
        const auto e = offset(r.end.line, r.end.column);
        if (b == std::string_view::npos || e == std::string_view::npos || e <= b) return std::nullopt;
        return std::string(text.substr(b, e - b));
    }
};

TomlValue convert(const toml::node& n, const SourceText& src) {
    TomlValue v;
    v.line = n.source().begin.line;
    v.column = n.source().begin.column;
    switch (n.type()) {
        case toml::node_type::table: {
            v.kind = TomlValue::Kind::Table;
            const auto& t = *n.as_table();
            for (const auto& [k, child] : t) v.table.emplace_back(std::string(k.str()), convert(child, src));
            std::sort(v.table.begin(), v.table.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            break;
        }
        case toml::node_type::array: {
            v.kind = TomlValue::Kind::Array;
            for (const auto& child : *n.as_array()) v.array.push_back(convert(child, src));
            break;
        }
        case toml::node_type::string:
            v.kind = TomlValue::Kind::String;
            v.text = n.as_string()->get();
            break;
        case toml::node_type::integer:
            v.kind = TomlValue::Kind::Integer;
            v.integer = n.as_integer()->get();
            break;
        case toml::node_type::floating_point:
            v.kind = TomlValue::Kind::Float;
            v.floating = n.as_floating_point()->get();
            break;
        case toml::node_type::boolean:
            v.kind = TomlValue::Kind::Boolean;
            v.boolean = n.as_boolean()->get();
            break;
        case toml::node_type::date:
            v.kind = TomlValue::Kind::LocalDate;
            v.text = date_text(n.as_date()->get());
            break;
        case toml::node_type::time:
            v.kind = TomlValue::Kind::LocalTime;
            v.text = time_text(n.as_time()->get());
            break;
        case toml::node_type::date_time: {
            const auto& dt = n.as_date_time()->get();
            v.text = date_text(dt.date) + "T" + time_text(dt.time);
            if (dt.offset) {
                v.kind = TomlValue::Kind::OffsetDateTime;
                v.text += offset_text(*dt.offset);
            } else {
                v.kind = TomlValue::Kind::LocalDateTime;
            }
            break;
        }
        default:
            break;
    }
    if (v.is_date_time()) {
        if (auto written = src.slice(n.source())) v.text = std::move(*written);
    }
    return v;
}

}  // namespace

const TomlValue* TomlValue::find(std::string_view key) const {
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](const auto& e, std::string_view k) { return std::string_view(e.first) < k; });
    return it != table.end() && it->first == key ? &it->second : nullptr;
}

std::string format_toml_error(std::string_view text, std::size_t line, std::size_t column, std::string_view message) {
    // Find the quoted line (1-based).
    std::size_t start = 0;
    for (std::size_t l = 1; l < line && start < text.size(); ++l) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            start = text.size();
            break;
        }
        start = nl + 1;
    }
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view quoted = text.substr(start, end - start);
    if (!quoted.empty() && quoted.back() == '\r') quoted.remove_suffix(1);

    const std::string number = std::to_string(line);
    const std::string gutter(number.size(), ' ');
    std::string out = fmt::format("TOML parse error at line {}, column {}\n", line, column);
    out += gutter + " |\n";
    out += number + " | " + std::string(quoted) + "\n";
    out += gutter + " | " + std::string(column > 0 ? column - 1 : 0, ' ') + "^\n";
    out += message;
    return out;
}

Result<TomlValue> parse_toml(std::string_view text) {
    if (const auto utf8 = text::utf8_error(text)) {
        const std::size_t bad = utf8->valid_up_to;
        std::size_t line = 1, col = 1;
        for (std::size_t i = 0; i < bad; ++i) {
            if (text[i] == '\n') {
                ++line;
                col = 1;
            } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                ++col;
            }
        }
        return CoreError::toml(TomlError{format_toml_error(text, line, col, "invalid UTF-8"), line, col});
    }
    try {
        toml::table t = toml::parse(text);
        return convert(t, SourceText(text));
    } catch (const toml::parse_error& e) {
        const auto line = static_cast<std::size_t>(e.source().begin.line);
        const auto col = static_cast<std::size_t>(e.source().begin.column);
        return CoreError::toml(TomlError{format_toml_error(text, line, col, e.description()), line, col});
    }
}

}  // namespace zarvex::core::config
