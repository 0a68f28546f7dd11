/*
 * Tells the client which target served it, by writing routing headers along one of two paths. An
 * existing map has its headers replaced one by one. A response being built gets its content type
 * and routing headers collected in HeaderLines and inserted together, with single inserts as the
 * fallback when a value is too long. Both paths skip empty or invalid routing texts and write the
 * cache header regardless, so a change to the header set has to be made in both.
 */
#include "gateway/edge/routing_headers.hpp"

#include <array>

#include "gateway/edge/headers.hpp"

namespace zarvex::gateway::edge {
namespace {

// Sets one of this gateway's own headers, none of whose names is a standard field name:
// replacing any of that name, or added to a map known to hold none.
void set_own_header(net::http::Fields& headers, std::string_view name, std::string_view value, bool replace) {
    if (replace) {
        headers.set(boost::beast::string_view(name.data(), name.size()), boost::beast::string_view(value.data(), value.size()));
    } else {
        // Inserting does not remove an earlier line of the same name, so this branch is right only
        // for a map that lacks it.
        headers.insert(boost::beast::http::field::unknown, boost::beast::string_view(name.data(), name.size()),
                       boost::beast::string_view(value.data(), value.size()));
    }
}

void set_if_valid(net::http::Fields& headers, std::string_view name, std::string_view value, bool replace) {
    // A skipped value changes nothing: in replace mode, a header of that name already in the map
    // keeps its old value.
    if (!value.empty() && valid_header_value(value)) set_own_header(headers, name, value, replace);
}

void put_routing_headers(const RoutingHeaders& values, net::http::Fields& headers, bool replace) {
    set_if_valid(headers, "x-zarvex-provider", values.provider, replace);
    set_if_valid(headers, "x-zarvex-target", values.target, replace);
    set_if_valid(headers, "x-zarvex-model", values.model, replace);
    set_if_valid(headers, "x-zarvex-variant", values.variant, replace);
    // No validity check is needed, as the value is one of two fixed texts.
    set_own_header(headers, "x-zarvex-cache", values.cache_hit ? "HIT" : "MISS", replace);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The lines of a response's own headers, handed to the map at once. A value is stored
// without its surrounding blanks, as the map's one-field insert stores it.
class HeaderLines {
public:
    // Lines keep pointers to the name and value, not copies, so both texts must live until
    // insert_into has run. Trimming only moves the view: " text/plain " is recorded as
    // "text/plain".
    void add(boost::beast::http::field code, std::string_view name, std::string_view value) {
        if (!value.empty() && (is_blank(value.front()) || is_blank(value.back()))) {
            while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
            while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
        }
        // Measured after trimming, so surrounding blanks do not count. One value that is too long
        // marks the whole set, and the size stored below is narrowed to 16 bits, so the caller
        // must ask fits before inserting.
        if (value.size() > net::http::max_field_size) fits_ = false;
        lines_[count_++] = net::http::Fields::Line{name.data(), value.data(), static_cast<std::uint16_t>(name.size()),
                                                   static_cast<std::uint16_t>(value.size()), code};
        names_ |= net::http::Fields::name_bit(name.data(), name.size());
    }
    void add_if_valid(std::string_view name, std::string_view value) {
        // The same conditions as in set_if_valid, so that the collected path and the fallback
        // choose the same headers.
        if (!value.empty() && valid_header_value(value)) add(boost::beast::http::field::unknown, name, value);
    }
    // False when a value is too long for the map, which then refuses it field by field.
    bool fits() const { return fits_; }
    void insert_into(net::http::Fields& headers) const { headers.insert_lines(lines_.data(), count_, names_, {}); }

private:
    // Six slots hold the content type, four optional routing texts and the cache result. The add
    // method does not check the bound, so a further header needs a larger array.
    std::array<net::http::Fields::Line, 6> lines_;
    std::size_t count_ = 0;
    std::uint64_t names_ = 0;
    bool fits_ = true;
};

}  // namespace

RoutingHeaders routing_headers_from_row(const request_log::RequestLogRow& row) {
    // The values are matched by position, and the first four are all texts, so a swapped pair
    // would still compile and mislabel the headers.
    return RoutingHeaders{row.provider, row.target, row.model, row.variant, row.cache_hit};
}

void apply_routing_headers(const RoutingHeaders& values, net::http::Fields* headers) {
    if (headers) put_routing_headers(values, *headers, true);
}

void add_content_type_and_routing_headers(std::string_view content_type, const RoutingHeaders& values,
                                          net::http::Fields& headers) {
    // The name comes from Beast's static table, so the pointer kept in the line stays valid.
    const auto content_type_name = boost::beast::http::to_string(boost::beast::http::field::content_type);
    HeaderLines lines;
    lines.add(boost::beast::http::field::content_type, std::string_view(content_type_name.data(), content_type_name.size()),
              content_type);
    lines.add_if_valid("x-zarvex-provider", values.provider);
    lines.add_if_valid("x-zarvex-target", values.target);
    lines.add_if_valid("x-zarvex-model", values.model);
    lines.add_if_valid("x-zarvex-variant", values.variant);
    lines.add(boost::beast::http::field::unknown, "x-zarvex-cache", values.cache_hit ? "HIT" : "MISS");
    // Nothing has been written to the map yet, so the fallback below starts from the same state
    // and doubles no header.
    if (lines.fits()) {
        lines.insert_into(headers);
        return;
    }
    headers.insert(boost::beast::http::field::content_type,
                   boost::beast::string_view(content_type.data(), content_type.size()));
    put_routing_headers(values, headers, false);
}

}  // namespace zarvex::gateway::edge
