/*
 * Turns TOML text into a sorted `TomlValue` tree, or into an error that quotes the faulty line
 * with a caret. `parse_toml` runs its stages in a fixed order: the UTF-8 check, the depth scan,
 * the toml++ parser, then `convert`. The scan has to come before the parser because it bounds the
 * recursion of both later stages. Date-times keep their spelling from the input, which
 * `SourceText` cuts out by line and column. Tables are sorted during conversion because
 * `TomlValue::find` searches them by bisection.
 */
#include "core/config/toml_value.hpp"

#include "core/text/utf8.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace zarvex::core::config {
namespace {


// This and the next two helpers rebuild a date-time in a standard form, which remains in use when
// the written text cannot be cut out of the source.
std::string date_text(const toml::date& d) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<unsigned>(d.year), static_cast<unsigned>(d.month),
                       static_cast<unsigned>(d.day));
}

std::string time_text(const toml::time& t) {
    std::string s = fmt::format("{:02}:{:02}:{:02}", static_cast<unsigned>(t.hour), static_cast<unsigned>(t.minute),
                                static_cast<unsigned>(t.second));
    if (t.nanosecond != 0) {
        // Padding to nine digits comes before the zeros are stripped, so leading zeros survive:
        // 500000000 gives ".5", 1000 gives ".000001".
        std::string frac = fmt::format("{:09}", t.nanosecond);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        s += '.';
        s += frac;
    }
    return s;
}

std::string offset_text(const toml::time_offset& o) {
    if (o.minutes == 0) return "Z";
    // The sign is handled separately because dividing a negative number would put a minus in both
    // parts: -90 gives "-01:30".
    const int m = o.minutes < 0 ? -o.minutes : o.minutes;
    return fmt::format("{}{:02}:{:02}", o.minutes < 0 ? '-' : '+', m / 60, m % 60);
}

// Byte offsets of the file's lines, to recover the text of a date-time as written. A
// position on an ASCII line is found at once; a line with other characters gets its
// code-point offsets listed once, so many date-times on one long line cost linear time.
struct SourceText {
    // A view, so the parsed text must outlive this object.
    std::string_view text;
    std::vector<std::size_t> line_starts;
    std::vector<bool> ascii_line;
    // Filled from the const method `offset`, so one object must not be used by several threads at
    // once without a lock.
    mutable std::unordered_map<std::size_t, std::vector<std::size_t>> code_points;

    explicit SourceText(std::string_view t) : text(t) {
        line_starts.push_back(0);
        bool ascii = true;
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (static_cast<unsigned char>(t[i]) >= 0x80) ascii = false;
            if (t[i] == '\n') {
                ascii_line.push_back(ascii);
                ascii = true;
                line_starts.push_back(i + 1);
            }
        }
        // The last line has no newline to close it. This push gives `ascii_line` one entry for
        // each entry of `line_starts`, which `offset` relies on when it indexes both.
        ascii_line.push_back(ascii);
    }
    // Offset of a 1-based line and code-point column, or npos.
    std::size_t offset(std::size_t line, std::size_t column) const {
        if (line == 0 || line > line_starts.size() || column == 0) return std::string_view::npos;
        const std::size_t start = line_starts[line - 1];
        if (ascii_line[line - 1]) {
            const std::size_t i = start + (column - 1);
            // One past the last byte is allowed, because the end of a region may lie there.
            return i <= text.size() ? i : std::string_view::npos;
        }
        // `fresh` is true only on the first request for this line; later ones reuse the list.
        auto [it, fresh] = code_points.try_emplace(line);
        std::vector<std::size_t>& starts = it->second;
        if (fresh) {
            const std::size_t end = line < line_starts.size() ? line_starts[line] : text.size();
            for (std::size_t i = start; i < end; ++i)
                if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
            // The closing entry makes the column just after the last character resolvable. On a
            // first line "é = 1" the list starts 0, 2, 3, so column 2 is byte 2.
            starts.push_back(end);
        }
        if (column - 1 < starts.size()) return starts[column - 1];
        return std::string_view::npos;
    }
    // The written text of a node, when its source region is known.
    std::optional<std::string> slice(const toml::source_region& r) const {
        const auto b = offset(r.begin.line, r.begin.column);
        const auto e = offset(r.end.line, r.end.column);
        // An unknown or empty region gives no text, and the caller keeps the rebuilt form.
        if (b == std::string_view::npos || e == std::string_view::npos || e <= b) return std::nullopt;
        return std::string(text.substr(b, e - b));
    }
};

// Finds where a file nests deeper than a limit, before the parser sees it: the parser and
// the tree below recurse once per level. It reads the layout of TOML (headers, dotted keys
// bare or quoted, arrays and inline tables as values, strings, comments) only to count
// levels, and stops at the first thing it does not understand: syntax errors are the
// parser's to report.
class DepthScan {
public:
    DepthScan(std::string_view text, std::size_t limit) : t_(text), limit_(limit) {}

    // Byte offset of the first key segment or bracket past the limit.
    std::optional<std::size_t> run() {
        // The number of levels opened by the latest header. Keys on the following lines count from
        // it: under "[a.b]" the line "c.d = [1]" puts its array at level 4 and the element at
        // level 5.
        std::size_t header = 0;
        // A byte order mark is not part of the first key, and would otherwise end the scan at
        // once.
        if (t_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
        while (!done()) {
            skip_blank_lines();
            if (at_end()) break;
            if (c() == '[') {
                ++i_;
                // An array-of-tables level may hold one more array level under it.
                std::size_t per_segment = 1;
                if (!at_end() && c() == '[') {
                    ++i_;
                    // "[[a.b]]" therefore counts as four levels.
                    per_segment = 2;
                }
                header = key(0, per_segment);
                while (!done() && !at_end() && c() != '\n') ++i_;
                continue;
            }
            const std::size_t n = key(header, 1);
            if (done()) break;
            skip_ws();
            // A line that is not a key with a value ends the scan with no excess, which leaves the
            // error to the parser.
            if (at_end() || c() != '=') break;
            ++i_;
            value(header + n);
            if (done()) break;
            skip_ws();
            skip_comment();
            if (!at_end() && c() != '\n' && c() != '\r') break;
        }
        // Empty both when the file stays within the limit and when the scan gave up early, so an
        // empty result does not mean the syntax is valid.
        return excess_;
    }

private:
    bool at_end() const { return i_ >= t_.size(); }
    char c() const { return t_[i_]; }
    // Once this is true the cursor may be anywhere, so callers check it after `key` and `value`
    // before reading on.
    bool done() const { return stop_ || excess_.has_value(); }
    void stop() { stop_ = true; }
    void skip_ws() {
        while (!at_end() && (c() == ' ' || c() == '\t')) ++i_;
    }
    void skip_comment() {
        if (!at_end() && c() == '#')
            while (!at_end() && c() != '\n') ++i_;
    }
    // Newlines and comments are passed over here, which suits the gaps between lines and between
    // array elements; inside inline tables only `skip_ws` is used.
    void skip_blank_lines() {
        for (;;) {
            skip_ws();
            if (at_end()) return;
            if (c() == '#') {
                skip_comment();
            } else if (c() == '\n' || c() == '\r') {
                ++i_;
            } else {
                return;
            }
        }
    }
    static bool is_bare(char ch) {
        return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
               ch == '-';
    }
    // At a quote: skips a basic or literal string, one-line or multi-line.
    void skip_string() {
        const char q = c();
        if (t_.substr(i_, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''")) {
            const std::string_view close = q == '"' ? "\"\"\"" : "'''";
            i_ += 3;
            while (!at_end()) {
                if (q == '"' && c() == '\\') {
                    // Passing over the escaped character keeps \" from closing the string. The
                    // cursor may end up one past the end, which `at_end` still recognises, and the
                    // scan then stops. Literal strings have no escapes, hence the test of the
                    // quote.
                    i_ += 2;
                    continue;
                }
                if (t_.substr(i_, 3) == close) {
                    i_ += 3;
                    // Up to two more quotes belong to the content.
                    while (!at_end() && c() == q) ++i_;
                    return;
                }
                ++i_;
            }
            stop();
            return;
        }
        ++i_;
        // A one-line string may not cross a newline, so reaching one without the closing quote
        // stops the scan.
        while (!at_end() && c() != '\n') {
            if (q == '"' && c() == '\\') {
                i_ += 2;
                continue;
            }
            if (c() == q) {
                ++i_;
                return;
            }
            ++i_;
        }
        stop();
    }
    // A dotted key whose first segment sits at level `base` + 1; the number of levels it adds.
    std::size_t key(std::size_t base, std::size_t per_segment) {
        std::size_t levels = 0;
        for (;;) {
            skip_ws();
            if (at_end()) {
                stop();
                return levels;
            }
            // Remembered so that an excess is reported at the start of the segment that crosses
            // the limit, not after it.
            const std::size_t segment = i_;
            if (c() == '"' || c() == '\'') {
                skip_string();
            } else {
                while (!at_end() && is_bare(c())) ++i_;
                // An empty segment, as in "= 1" or "a..b", is not a key.
                if (i_ == segment) stop();
            }
            if (stop_) return levels;
            levels += per_segment;
            // Tested for each segment, so a long dotted key ends at the first one too deep. With
            // base 2 the key "a.b" occupies levels 3 and 4 and returns 2.
            if (base + levels > limit_) {
                excess_ = segment;
                return levels;
            }
            skip_ws();
            if (at_end() || c() != '.') return levels;
            ++i_;
        }
    }
    // A value at `level`: arrays and inline tables open deeper levels.
    void value(std::size_t level) {
        skip_ws();
        if (at_end()) return stop();
        if (c() == '"' || c() == '\'') return skip_string();
        if (c() == '[') {
            // The position of the bracket is kept for the error; the elements may begin many lines
            // later.
            const std::size_t open = i_++;
            for (;;) {
                skip_blank_lines();
                if (at_end()) return stop();
                if (c() == ']') {
                    ++i_;
                    return;
                }
                // Tested only once there is an element, so an empty array adds no level. It also
                // comes before the recursive call, which limits the scan's own recursion to the
                // same depth.
                if (level + 1 > limit_) {
                    excess_ = open;
                    return;
                }
                value(level + 1);
                if (done()) return;
                skip_blank_lines();
                if (at_end()) return stop();
                if (c() == ',') {
                    ++i_;
                    // A trailing comma is accepted, because the loop looks for the closing bracket
                    // before it reads another element.
                    continue;
                }
                if (c() == ']') {
                    ++i_;
                    return;
                }
                return stop();
            }
        }
        if (c() == '{') {
            ++i_;
            for (;;) {
                skip_ws();
                if (at_end()) return stop();
                if (c() == '}') {
                    ++i_;
                    return;
                }
                // Dotted keys add levels here too: at level 1, "{a.b = 1}" puts its value at level
                // 3. `key` tests the limit before `value` is called, so this recursion is bounded
                // as well.
                const std::size_t n = key(level, 1);
                if (done()) return;
                skip_ws();
                if (at_end() || c() != '=') return stop();
                ++i_;
                value(level + n);
                if (done()) return;
                skip_ws();
                if (at_end()) return stop();
                if (c() == ',') {
                    ++i_;
                    continue;
                }
                if (c() == '}') {
                    ++i_;
                    return;
                }
                return stop();
            }
        }
        // A number, boolean or date-time: up to the next delimiter.
        while (!at_end() && c() != ',' && c() != ']' && c() != '}' && c() != '\n' && c() != '\r' && c() != '#') ++i_;
    }

    std::string_view t_;
    std::size_t limit_;
    std::size_t i_ = 0;
    bool stop_ = false;
    std::optional<std::size_t> excess_;
};

// 1-based line and code-point column of a byte offset.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t offset) {
    // Columns count code points: bytes of the form 10xxxxxx continue a character and do not
    // advance the column. In "é=" the byte offset 2 is column 2.
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++col;
        }
    }
    return {line, col};
}

std::string depth_message() { return fmt::format("nesting deeper than {} levels", kMaxTomlDepth); }

// Thrown by `convert` past its own bound, which the scan above keeps out of reach.
struct TooDeep {
    // Position of the node that crossed the bound, taken from the parser's source region and used
    // by `parse_toml` for the message.
    std::size_t line;
    std::size_t column;
};

// The tree under a scanned file is at most twice the scanned depth (array-of-tables levels).
constexpr std::size_t kConvertDepthBound = 2 * kMaxTomlDepth + 2;

// Copies a parser node and everything under it into values that no longer refer to the parser's
// tree. The root is at depth 0, and each table or array adds one.
TomlValue convert(const toml::node& n, const SourceText& src, std::size_t depth) {
    TomlValue v;
    v.line = n.source().begin.line;
    v.column = n.source().begin.column;
    // The position is stored in `v` before this test because the exception carries it.
    if (depth > kConvertDepthBound) throw TooDeep{v.line, v.column};
    switch (n.type()) {
        case toml::node_type::table: {
            v.kind = TomlValue::Kind::Table;
            const auto& t = *n.as_table();
            for (const auto& [k, child] : t) v.table.emplace_back(std::string(k.str()), convert(child, src, depth + 1));
            // `find` depends on this order. The original order of the keys is lost here, though
            // each value keeps its line and column.
            std::sort(v.table.begin(), v.table.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            break;
        }
        case toml::node_type::array: {
            v.kind = TomlValue::Kind::Array;
            for (const auto& child : *n.as_array()) v.array.push_back(convert(child, src, depth + 1));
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
            // The standard form, with "T" between date and time, is set first so that there is a
            // text even if the cut below fails.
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
    // Prefers the spelling in the input: "1979-05-27 07:32:00Z" keeps its blank where the rebuilt
    // text has a "T".
    if (v.is_date_time()) {
        if (auto written = src.slice(n.source())) v.text = std::move(*written);
    }
    return v;
}

}  // namespace

const TomlValue* TomlValue::find(std::string_view key) const {
    // Needs `table` sorted by key, as `convert` leaves it. A missing key and an empty table both
    // give null; the pointer found becomes invalid when the table is changed.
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
            // A line number past the end of the text quotes an empty line.
            start = text.size();
            break;
        }
        start = nl + 1;
    }
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view quoted = text.substr(start, end - start);
    // With CRLF line ends the carriage return would otherwise land in the message.
    if (!quoted.empty() && quoted.back() == '\r') quoted.remove_suffix(1);

    const std::string number = std::to_string(line);
    const std::string gutter(number.size(), ' ');
    std::string out = fmt::format("TOML parse error at line {}, column {}\n", line, column);
    out += gutter + " |\n";
    out += number + " | " + std::string(quoted) + "\n";
    // The caret stands under the column, after `column - 1` blanks; column 0 is treated like
    // column 1 to keep the subtraction from wrapping.
    out += gutter + " | " + std::string(column > 0 ? column - 1 : 0, ' ') + "^\n";
    out += message;
    return out;
}

Result<TomlValue> parse_toml(std::string_view text) {
    if (const auto utf8 = text::utf8_error(text)) {
        // The bytes before this offset are well formed, so counting code points up to it gives a
        // correct column for the first bad byte.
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
    // The reported position is that of the key segment or opening bracket that goes too deep.
    if (const auto deep = DepthScan(text, kMaxTomlDepth).run()) {
        const auto [line, col] = position_of(text, *deep);
        return CoreError::toml(TomlError{format_toml_error(text, line, col, depth_message()), line, col});
    }
    try {
        toml::table t = toml::parse(text);
        // The temporary `SourceText` lives until the whole conversion has finished, so its line
        // tables and cached offsets serve every date-time in the file.
        return convert(t, SourceText(text), 0);
    } catch (const TooDeep& d) {
        return CoreError::toml(TomlError{format_toml_error(text, d.line, d.column, depth_message()), d.line, d.column});
    } catch (const toml::parse_error& e) {
        // The parser's own position and description go through the same formatter, so syntax,
        // encoding and depth errors share one layout.
        const auto line = static_cast<std::size_t>(e.source().begin.line);
        const auto col = static_cast<std::size_t>(e.source().begin.column);
        return CoreError::toml(TomlError{format_toml_error(text, line, col, e.description()), line, col});
    }
}

}  // namespace zarvex::core::config
