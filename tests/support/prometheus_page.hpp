#pragma once
// A strict reader of the Prometheus text format 0.0.4, for tests of metrics pages.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvex::test {

// Every sample belongs to the family whose TYPE line came last, each family has exactly one
// HELP and one TYPE line before its samples and appears in one group only, label values use
// only the three escapes, histogram buckets are cumulative and end in +Inf equal to _count.
struct PageFamily {
    std::string help;
    std::string type;
    // series key (sorted labels without "le") -> suffix ("", _bucket, _sum, _count) -> samples
    std::map<std::string, std::vector<std::pair<std::map<std::string, std::string>, double>>> samples;
};

struct Page {
    std::map<std::string, PageFamily> families;
    std::vector<std::string> order;  // family names in page order
};

// Throws std::runtime_error naming the first fault.
Page parse_page(const std::string& text);

// The value of one sample; throws when there is none.
double value_of(const Page& p, const std::string& family, const std::map<std::string, std::string>& labels = {},
                const std::string& suffix = "");

}  // namespace zarvex::test
