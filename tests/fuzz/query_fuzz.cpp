// The query decoder on arbitrary text against fields of every kind.

#include <array>
#include <string_view>

#include "net/http/query.hpp"

// Raw pair parsing and form decoding take the text as it is; typed extraction then runs against
// one field of each listed kind, and the matching getters are called only if it succeeds. Results
// are dropped, so a run looks for crashes rather than wrong values.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarvex::net::http;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    (void)parse_query_pairs(raw);
    (void)form_decode(raw);
    // Static, so the table is built once and reused by later inputs.
    static const std::array<QueryField, 5> fields{{{"s", QueryKind::String, false},
                                                   {"i", QueryKind::Integer, false},
                                                   {"u", QueryKind::Unsigned, false},
                                                   {"f", QueryKind::Float, false},
                                                   {"b", QueryKind::Boolean, false}}};
    auto values = extract_query(raw, fields);
    if (values.ok()) {
        (void)values->string("s");
        (void)values->integer("i");
        (void)values->unsigned_integer("u");
        (void)values->number("f");
        (void)values->boolean("b");
    }
    return 0;
}
