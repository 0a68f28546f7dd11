/*
 * Stores header fields as complete text lines in a chain of blocks, with an array of small records
 * pointing into them. Adding a field makes room in both, copies the line and marks the name in a
 * 64-bit filter; lookups and removals by name test that filter first, then scan the array in
 * order. Growing moves only the records, so iterators may go stale while the viewed bytes stay
 * put. A destroyed map can leave its standard-sized storage to a thread-local pool, from which a
 * later map's first addition draws.
 */
#include "net/http/fields.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "core/text/ascii.hpp"
#include "core/text/join.hpp"
#include "net/async/worker_local.hpp"

namespace zarvex::net::http {

struct Fields::Block {
    Block* next;
    std::size_t capacity;
    std::size_t used;
    char* data() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

// A first block and array of this size hold a usual head; each thread keeps up to
// `kSpareCount` of them from maps gone.
constexpr std::size_t kFirstBlock = 512;
constexpr std::uint32_t kFirstFields = 16;
constexpr std::size_t kSpareCount = 64;

// A pair is a first block and a field array of the standard sizes, kept together so that one entry
// fully equips an empty map. Slots at `count` and above own nothing.
struct SpareStorage {
    struct Pair {
        void* block;
        void* fields;
    };
    std::array<Pair, kSpareCount> spare{};
    std::size_t count = 0;
    bool closed = false;  // the thread is ending: storage freed from now on goes to the heap
    ~SpareStorage() {
        // Set before anything is freed, so a map destroyed later in the thread's shutdown sees it
        // and does not put storage into a pool that is gone.
        closed = true;
        for (std::size_t i = 0; i < count; ++i) {
            ::operator delete(spare[i].block);
            ::operator delete(spare[i].fields);
        }
        count = 0;
    }
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Only spaces and tabs are cut, and only at the ends: " a b\t" gives "a b", and a value of blanks
// alone gives an empty view. The result still points into the caller's bytes.
boost::beast::string_view trimmed(boost::beast::string_view v) {
    // Most values come trimmed already: both ends settle it, each by one compare when it
    // is above the blanks.
    if (v.empty() || ((static_cast<unsigned char>(v.front()) > ' ' || !is_blank(v.front())) &&
                      (static_cast<unsigned char>(v.back()) > ' ' || !is_blank(v.back()))))
        return v;
    std::size_t b = 0;
    std::size_t e = v.size();
    while (b < e && is_blank(v[b])) ++b;
    while (e > b && is_blank(v[e - 1])) --e;
    return v.substr(b, e - b);
}

}  // namespace

Fields::field Fields::Field::name() const {
    return resolved_ ? code_ : boost::beast::http::string_to_field(name_string());
}

Fields::Fields(const Fields& other) { copy_from(other); }

Fields& Fields::operator=(const Fields& other) {
    if (this != &other) {
        clear();
        copy_from(other);
    }
    return *this;
}

void Fields::free_storage() {
    Block* b = head_;
    // The first block and array of a usual head go to the thread's spares.
    if (b && fields_ && b->capacity == kFirstBlock && capacity_ == kFirstFields) [[likely]] {
        auto& spare = worker_local<SpareStorage>();
        if (!spare.closed && spare.count < kSpareCount) {
            spare.spare[spare.count++] = {b, fields_};
            // The first block now belongs to the spares; the loop below frees the rest of its
            // chain. Its `next` still points there, which is why `take_spare` resets it.
            b = b->next;
            fields_ = nullptr;
        }
    }
    while (b) {
        Block* next = b->next;
        ::operator delete(b);
        b = next;
    }
    if (fields_) ::operator delete(fields_);
}

void Fields::copy_from(const Fields& other) {
    for (const Field& f : other) add(f.code_, f.resolved_, f.name_string(), f.value());
}

// As in Beast's map, a field matches a code when its name is the code's name. A field's own
// code differs from `code` only for another name, so most are turned away by it.
bool Fields::Field::is(field code) const { return matches(code, boost::beast::http::to_string(code)); }

bool Fields::Field::matches(field code, string_view code_name) const {
    // An equal code is still followed by the name compare: `unknown` is shared by many different
    // names and would match them all.
    if (resolved_ && code_ != code) return false;
    return is_name(code_name);
}

Fields::const_iterator Fields::find(field code) const {
    const string_view code_name = boost::beast::http::to_string(code);
    // A clear bit proves the name absent; a set bit may come from another name or an erased field,
    // so the scan decides.
    if (!(names_ & Fields::name_bit(code_name.data(), code_name.size()))) return end();
    for (const Field& f : *this) {
        if (f.matches(code, code_name)) return &f;
    }
    return end();
}

Fields::const_iterator Fields::find(string_view name) const {
    if (!(names_ & Fields::name_bit(name.data(), name.size()))) return end();
    for (const Field& f : *this) {
        if (f.is_name(name)) return &f;
    }
    return end();
}

std::size_t Fields::count(field code) const {
    const string_view code_name = boost::beast::http::to_string(code);
    if (!(names_ & Fields::name_bit(code_name.data(), code_name.size()))) return 0;
    return static_cast<std::size_t>(
        std::count_if(begin(), end(), [&](const Field& f) { return f.matches(code, code_name); }));
}

std::size_t Fields::count(string_view name) const {
    if (!(names_ & Fields::name_bit(name.data(), name.size()))) return 0;
    return static_cast<std::size_t>(
        std::count_if(begin(), end(), [&](const Field& f) __attribute__((always_inline)) { return f.is_name(name); }));
}

Fields::string_view Fields::operator[](field code) const {
    const auto it = find(code);
    return it == end() ? string_view() : it->value();
}

Fields::string_view Fields::operator[](string_view name) const {
    const auto it = find(name);
    return it == end() ? string_view() : it->value();
}

char* Fields::store(std::size_t n) {
    if (!current_ || current_->capacity - current_->used < n) next_block(n);
    char* p = current_->data() + current_->used;
    current_->used += n;
    return p;
}

// Moves on to a block with room for `n` bytes, first trying blocks kept by an earlier `clear`,
// else adding one at the chain's end. After a 512-byte block, a request for 100 bytes adds a block
// of 1024 and one for 3000 bytes a block of 3000.
void Fields::next_block(std::size_t n) {
    for (Block* b = current_; b && b->next; b = b->next) {
        Block* next = b->next;
        next->used = 0;  // blocks after the current one are free
        current_ = next;
        if (next->capacity >= n) return;
    }
    const std::size_t capacity = std::max({n, kFirstBlock, current_ ? current_->capacity * 2 : 0});
    auto* block = static_cast<Block*>(::operator new(sizeof(Block) + capacity));
    block->next = nullptr;
    block->capacity = capacity;
    block->used = 0;
    if (current_) {
        current_->next = block;
    } else {
        head_ = block;
    }
    current_ = block;
}

// The array goes from 0 to 16, 32, 64 records and so on. Records hold only pointers into blocks,
// lengths and codes, so copying their raw bytes is enough and every `bytes_` stays right.
void Fields::grow() {
    const std::uint32_t capacity = capacity_ == 0 ? kFirstFields : capacity_ * 2;
    auto* grown = static_cast<Field*>(::operator new(sizeof(Field) * capacity));
    if (size_ > 0) std::memcpy(static_cast<void*>(grown), fields_, sizeof(Field) * size_);
    ::operator delete(fields_);
    fields_ = grown;
    capacity_ = capacity;
}

// Only for a map without storage, as the members are overwritten unfreed. With no spare the map is
// left as it was and the caller allocates.
void Fields::take_spare() {
    auto& spare = worker_local<SpareStorage>();
    if (spare.count == 0) return;
    const auto taken = spare.spare[--spare.count];
    fields_ = static_cast<Field*>(taken.fields);
    capacity_ = kFirstFields;
    head_ = current_ = static_cast<Block*>(taken.block);
    // The link may still name blocks freed with the previous map.
    head_->next = nullptr;
    head_->used = 0;
}

// Writes "name: value\r\n" in one piece; the 4 extra bytes are the colon, space and line end, so
// "Host" with "a" takes 9. The size check comes before trimming, so surrounding blanks count
// towards the limit.
void Fields::add(field code, bool resolved, string_view name, string_view value) {
    if (name.size() > max_field_size || value.size() > max_field_size) [[unlikely]] {
        throw std::length_error(name.size() > max_field_size ? "field name too large" : "field value too large");
    }
    value = trimmed(value);
    const std::size_t n = name.size() + value.size() + 4;
    // Room in the current block and the array, mostly there already; else made out of line.
    if (!current_ || current_->capacity - current_->used < n || size_ == capacity_) [[unlikely]] make_room(n);
    char* p = current_->data() + current_->used;
    current_->used += n;
    core::text::copy_bytes(p, name.data(), name.size());
    p[name.size()] = ':';
    p[name.size() + 1] = ' ';
    core::text::copy_bytes(p + name.size() + 2, value.data(), value.size());
    p[name.size() + 2 + value.size()] = '\r';
    p[name.size() + 3 + value.size()] = '\n';
    names_ |= Fields::name_bit(name.data(), name.size());
    Field* f = ::new (static_cast<void*>(fields_ + size_++)) Field();
    f->bytes_ = p;
    f->name_len_ = static_cast<std::uint16_t>(name.size());
    f->value_len_ = static_cast<std::uint16_t>(value.size());
    f->code_ = code;
    f->resolved_ = resolved;
}

void Fields::make_room(std::size_t n) {
    // The first field takes the array and first block of a map gone, when the thread has one.
    if (!fields_ && !head_) take_spare();
    if (!current_ || current_->capacity - current_->used < n) next_block(n);
    if (size_ == capacity_) grow();
}

void Fields::insert_lines(const Line* lines, std::size_t count, std::uint64_t names, string_view section) {
    if (count == 0) return;
    names_ |= names;
    if (!fields_ && !head_) take_spare();
    while (capacity_ - size_ < count) grow();
    Field* f = fields_ + size_;
    size_ += static_cast<std::uint32_t>(count);
    if (!section.empty()) {
        char* const p = store(section.size());
        std::memcpy(p, section.data(), section.size());
        for (std::size_t i = 0; i < count; ++i, ++f) {
            const Line& l = lines[i];
            ::new (static_cast<void*>(f)) Field();
            // The line points into `section`; the same offset in the copy gives its stored place.
            f->bytes_ = p + (l.name - section.data());
            f->name_len_ = l.name_len;
            f->value_len_ = l.value_len;
            f->code_ = l.code;
            f->resolved_ = l.code != field::unknown;
        }
        return;
    }
    // One request for all lines keeps them adjacent, which is what `contiguous_lines` needs to
    // hand them out as one run.
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) bytes += std::size_t{lines[i].name_len} + lines[i].value_len + 4;
    char* p = store(bytes);
    for (std::size_t i = 0; i < count; ++i, ++f) {
        // The line's parts read once: the bytes written below could be the line's for all the
        // compiler knows, which would have it read them again after each.
        const char* const name = lines[i].name;
        const char* const value = lines[i].value;
        const std::size_t n = lines[i].name_len;
        const std::size_t v = lines[i].value_len;
        const field code = lines[i].code;
        core::text::copy_bytes(p, name, n);
        std::memcpy(p + n, ": ", 2);
        core::text::copy_bytes(p + n + 2, value, v);
        std::memcpy(p + n + 2 + v, "\r\n", 2);
        ::new (static_cast<void*>(f)) Field();
        f->bytes_ = p;
        f->name_len_ = static_cast<std::uint16_t>(n);
        f->value_len_ = static_cast<std::uint16_t>(v);
        f->code_ = code;
        f->resolved_ = code != field::unknown;
        p += n + v + 4;
    }
}

void Fields::set(field code, string_view value) {
    // Erasing drops only the record and frees no bytes, so `value` may be a view into the field
    // being replaced. The new field goes to the end, whatever the old one's position.
    erase(code);
    insert(code, value);
}

void Fields::set(string_view name, string_view value) {
    erase(name);
    insert(name, value);
}

// `pos` must be an existing field, not `end()`. The later records shift down by one, so an
// iterator past `pos` now names the field after its old one.
Fields::const_iterator Fields::erase(const_iterator pos) {
    const auto i = static_cast<std::size_t>(pos - fields_);
    std::memmove(static_cast<void*>(fields_ + i), fields_ + i + 1, sizeof(Field) * (size_ - i - 1));
    --size_;
    return fields_ + i;
}

// Removes matching records in one pass, keeping the order of the rest. Nothing is written until
// the first match, so a miss costs only the scan.
template <class Pred>
std::size_t Fields::erase_if(Pred pred) {
    Field* const end = fields_ + size_;
    Field* f = fields_;
    while (f != end && !pred(*f)) ++f;
    if (f == end) return 0;
    Field* kept = f;
    for (++f; f != end; ++f) {
        if (!pred(*f)) *kept++ = *f;
    }
    const auto n = static_cast<std::size_t>(end - kept);
    size_ -= static_cast<std::uint32_t>(n);
    return n;
}

std::size_t Fields::erase(field code) {
    const string_view code_name = boost::beast::http::to_string(code);
    if (!(names_ & Fields::name_bit(code_name.data(), code_name.size()))) return 0;
    return erase_if([&](const Field& f) { return f.matches(code, code_name); });
}

std::size_t Fields::erase(string_view name) {
    if (!(names_ & Fields::name_bit(name.data(), name.size()))) return 0;
    return erase_if([&](const Field& f) __attribute__((always_inline)) { return f.is_name(name); });
}

void Fields::clear() {
    size_ = 0;
    names_ = 0;
    // Later blocks are not reset here; `next_block` does so when filling reaches them.
    if (head_) head_->used = 0;
    current_ = head_;
}

}  // namespace zarvex::net::http
