/*
 * Turns the text of a metrics page into a Page and throws at the first departure from the expected
 * form. A single pass over the lines treats HELP and TYPE lines as openers of a family and files
 * samples under the family opened last, so the order of lines matters. A second pass checks the
 * histograms, which it can do only once their samples are collected. Tests then look up single
 * values in the finished Page with value_of.
 */
#include "support/prometheus_page.hpp"

#include <cctype>
#include <cmath>
#include <set>
#include <stdexcept>

namespace zarvex::test {

namespace {

// Digits pass anywhere but in first place. The casts matter because the ctype functions are
// undefined for negative char values, which non-ASCII bytes may give. Label names go through here
// too, and their caller rejects the colon itself.
bool valid_metric_name(std::string_view n) {
    if (n.empty()) return false;
    for (std::size_t i = 0; i < n.size(); ++i) {
        const char c = n[i];
        const bool ok = std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
                        (i > 0 && std::isdigit(static_cast<unsigned char>(c)));
        if (!ok) return false;
    }
    return true;
}

// Converts sample values and also le bounds, so a +Inf bound becomes a number that compares above
// finite ones. The whole text must be consumed: for "3 1700" stod stops after one character, so a
// timestamp after the value is refused.
double parse_value(const std::string& t) {
    if (t == "+Inf") return INFINITY;
    if (t == "-Inf") return -INFINITY;
    if (t == "NaN") return NAN;
    std::size_t used = 0;
    double v = std::stod(t, &used);
    if (used != t.size()) throw std::runtime_error("bad value " + t);
    return v;
}

}  // namespace

Page parse_page(const std::string& text) {
    Page page;
    // With this ensured, the search for a line end below always succeeds, and pos = eol + 1 can't
    // wrap round to 0. An empty text passes and gives an empty Page.
    if (!text.empty() && text.back() != '\n') throw std::runtime_error("page must end with a line feed");
    std::string current;  // family of the last TYPE line
    std::set<std::string> closed;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t eol = text.find('\n', pos);
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (line.empty()) throw std::runtime_error("empty line");
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            const bool help = line[2] == 'H';
            const std::string rest = line.substr(7);
            const auto sp = rest.find(' ');
            if (sp == std::string::npos) throw std::runtime_error("bad comment: " + line);
            const std::string name = rest.substr(0, sp);
            if (!valid_metric_name(name)) throw std::runtime_error("bad name: " + name);
            if (closed.count(name)) throw std::runtime_error("family appears twice: " + name);
            // Opening another family closes the current one for good. After the HELP lines of a
            // and then b, a is in closed, and another HELP or TYPE line for a throws. The TYPE
            // line that follows its own HELP has the same name and closes nothing.
            if (!current.empty() && current != name) closed.insert(current);
            PageFamily& f = page.families[name];
            if (help) {
                if (!f.help.empty() || !f.type.empty()) throw std::runtime_error("HELP out of place: " + name);
                // Only \\ and \n escapes are allowed in help text.
                std::string h;
                const std::string raw = rest.substr(sp + 1);
                for (std::size_t i = 0; i < raw.size(); ++i) {
                    if (raw[i] == '\\') {
                        if (i + 1 >= raw.size() || (raw[i + 1] != '\\' && raw[i + 1] != 'n'))
                            throw std::runtime_error("bad help escape");
                        h += raw[i + 1] == 'n' ? '\n' : '\\';
                        ++i;
                    } else {
                        h += raw[i];
                    }
                }
                // An empty help text is stored as one space, because a non-empty help is what
                // marks the HELP line as seen in the checks for order and repeats.
                f.help = h.empty() ? std::string(" ") : h;
                page.order.push_back(name);
            } else {
                if (f.help.empty()) throw std::runtime_error("TYPE before HELP: " + name);
                if (!f.type.empty()) throw std::runtime_error("second TYPE: " + name);
                f.type = rest.substr(sp + 1);
                if (f.type != "counter" && f.type != "gauge" && f.type != "histogram")
                    throw std::runtime_error("bad type " + f.type);
            }
            current = name;
            continue;
        }
        if (line[0] == '#') throw std::runtime_error("unexpected comment: " + line);
        // sample: name{labels} value
        std::size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
        const std::string name = line.substr(0, i);
        if (!valid_metric_name(name)) throw std::runtime_error("bad sample name: " + name);
        std::map<std::string, std::string> labels;
        if (i < line.size() && line[i] == '{') {
            ++i;
            // Each round reads one name="value" pair. A comma leads back to this test, so an empty
            // list and a comma before the closing brace are both accepted.
            while (line.at(i) != '}') {
                std::size_t eq = line.find('=', i);
                const std::string lname = line.substr(i, eq - i);
                if (!valid_metric_name(lname) || lname.find(':') != std::string::npos)
                    throw std::runtime_error("bad label name: " + lname);
                i = eq + 1;
                if (line.at(i) != '"') throw std::runtime_error("label value must be quoted");
                ++i;
                std::string value;
                // Only an unescaped quote ends the value, so commas, braces and escaped quotes
                // inside it are kept as text.
                for (;;) {
                    const char c = line.at(i);
                    if (c == '"') break;
                    if (c == '\\') {
                        const char e = line.at(i + 1);
                        if (e == '\\') value += '\\';
                        else if (e == '"') value += '"';
                        else if (e == 'n') value += '\n';
                        else throw std::runtime_error("bad label escape");
                        i += 2;
                    } else {
                        value += c;
                        ++i;
                    }
                }
                ++i;
                if (!labels.emplace(lname, value).second) throw std::runtime_error("repeated label " + lname);
                if (line.at(i) == ',') ++i;
                else if (line.at(i) != '}') throw std::runtime_error("bad label list: " + line);
            }
            ++i;
        }
        if (line.at(i) != ' ') throw std::runtime_error("missing value: " + line);
        const double value = parse_value(line.substr(i + 1));
        // Find the family: the name itself or, for histograms, the name less its suffix.
        std::string family = name, suffix;
        // A name with a TYPE line of its own is kept whole, so a gauge called queue_count isn't
        // split. Otherwise http_seconds_bucket becomes family http_seconds with suffix _bucket.
        // Testing count first keeps the subscript from adding a family.
        if (!page.families.count(name) || page.families[name].type.empty()) {
            for (const char* s : {"_bucket", "_sum", "_count"}) {
                const std::string sv = s;
                if (name.size() > sv.size() && name.compare(name.size() - sv.size(), sv.size(), sv) == 0) {
                    family = name.substr(0, name.size() - sv.size());
                    suffix = sv;
                }
            }
        }
        if (family != current) throw std::runtime_error("sample outside its family group: " + line);
        PageFamily& f = page.families[family];
        if (f.type == "histogram" && suffix.empty()) throw std::runtime_error("histogram sample without suffix");
        // Catches a suffixed sample under a counter or gauge, such as jobs_sum below the counter
        // jobs.
        if (f.type != "histogram" && !suffix.empty() && family != name) throw std::runtime_error("bad suffix");
        // Samples are grouped by suffix, "" for plain ones, and stay in page order, which the
        // bucket checks rely on.
        f.samples[suffix].emplace_back(labels, value);
    }
    // Histogram checks: cumulative buckets ending in +Inf == _count.
    for (auto& [name, f] : page.families) {
        if (f.type != "histogram") continue;
        // Buckets that differ only in le form one series, so le is taken out of the key, which
        // then equals the label set of the matching _count sample.
        std::map<std::map<std::string, std::string>, std::vector<std::pair<double, double>>> per_series;
        for (auto& [labels, v] : f.samples["_bucket"]) {
            auto key = labels;
            if (!key.count("le")) throw std::runtime_error("bucket without le");
            const double le = parse_value(key["le"]);
            key.erase("le");
            per_series[key].emplace_back(le, v);
        }
        std::map<std::map<std::string, std::string>, double> counts;
        for (auto& [labels, v] : f.samples["_count"]) counts[labels] = v;
        for (auto& [key, buckets] : per_series) {
            for (std::size_t i = 1; i < buckets.size(); ++i) {
                // Written as a negated comparison so that a NaN bound fails as well. Bounds 0.1,
                // 0.5, +Inf with values 2, 5, 5 and a _count of 5 pass.
                if (!(buckets[i].first > buckets[i - 1].first)) throw std::runtime_error("le not increasing");
                if (buckets[i].second < buckets[i - 1].second) throw std::runtime_error("buckets not cumulative");
            }
            if (!std::isinf(buckets.back().first)) throw std::runtime_error("no +Inf bucket");
            if (!counts.count(key) || counts[key] != buckets.back().second)
                throw std::runtime_error("+Inf bucket differs from _count");
        }
    }
    return page;
}

// The labels must equal the sample's full set, including le for a bucket; a subset finds nothing.
// The first match in page order wins. An unknown family or suffix throws std::out_of_range from
// at, while unmatched labels end in the runtime_error.
double value_of(const Page& p, const std::string& family, const std::map<std::string, std::string>& labels,
                const std::string& suffix) {
    const auto& f = p.families.at(family);
    for (const auto& [l, v] : f.samples.at(suffix))
        if (l == labels) return v;
    throw std::runtime_error("no sample " + family + suffix);
}

}  // namespace zarvex::test
