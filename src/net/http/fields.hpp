#pragma once
// The header map of a request or response: every field in the order it was received or
// added, each with its standard field code, its name as given and its value without
// surrounding blanks; names compare without regard to case, as in Beast's map, whose
// interface this keeps. The fields sit in one array and their bytes ("name: value\r\n", so a
// field is written out as one piece) in blocks that never move, so a value read stays valid
// until the map is cleared or destroyed. Where Beast's map allocates and rebalances a tree
// per field, this one takes the array and a first block, which each thread keeps from maps
// gone for the next ones; `clear` keeps them for the next head.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include "core/text/ascii.hpp"

namespace zarvex::net::http {

// The longest header name or value a map holds (what Beast's map holds); a request head with
// a longer one gets 431.
inline constexpr std::size_t max_field_size = 65533;

namespace detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;

inline std::uint64_t load_word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

inline std::uint64_t load_half(const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// Whether two words of eight bytes are equal but for ASCII case: where they differ, only in
// bit 5 and only in bytes that are letters.
[[gnu::always_inline]] inline bool same_word(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t x = a ^ b;
    if (x == 0) return true;
    if (x & ~(kOnes * 0x20)) return false;
    // A byte is a letter when its small form, below 0x80, is from 'a' to 'z': the top bit of
    // each sum tells (seven bits and the addend never carry into the next byte).
    const std::uint64_t small = a | (kOnes * 0x20);
    const std::uint64_t low = small & (kOnes * 0x7F);
    const std::uint64_t from_a = low + kOnes * (0x80 - 'a');
    const std::uint64_t past_z = low + kOnes * (0x80 - 'z' - 1);
    const std::uint64_t letter = from_a & ~past_z & ~small & (kOnes * 0x80);
    return (x & ~(letter >> 2)) == 0;
}

// Names compare without regard to ASCII case, eight bytes at a time.
[[gnu::always_inline]] inline bool same_name(const char* a, const char* b, std::size_t n) {
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if (!same_word(load_word(a + i), load_word(b + i))) return false;
        }
        return same_word(load_word(a + n - 8), load_word(b + n - 8));
    }
    if (n >= 4) {
        return same_word(load_half(a) | load_half(a + n - 4) << 32, load_half(b) | load_half(b + n - 4) << 32);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (core::text::ascii_lower(a[i]) != core::text::ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace detail

class Fields {
public:
    using field = boost::beast::http::field;
    using string_view = boost::beast::string_view;

    class Field {
    public:
        // The name's field code (`unknown` for a name that is none of the standard ones).
        field name() const;
        // True when the name is that of `code`; unlike `name()`, never looks the name up.
        bool is(field code) const;
        // `is(code)`, given the code's name (not that of `unknown`): a field filed with its
        // code is settled by it, one added by name alone by the compare.
        [[gnu::always_inline]] bool is(field code, string_view code_name) const {
            if (resolved_) return code_ == code;
            return is_name(code_name);
        }
        string_view name_string() const { return {bytes_, name_len_}; }
        string_view value() const { return {bytes_ + name_len_ + 2, value_len_}; }
        // The whole line: "name: value\r\n".
        string_view line() const { return {bytes_, std::size_t{name_len_} + value_len_ + 4}; }

    private:
        friend class Fields;
        // `is`, with the code's name already looked up.
        bool matches(field code, string_view code_name) const;
        // Whether the name is `name` but for case.
        [[gnu::always_inline]] bool is_name(string_view name) const {
            return name_len_ == name.size() && detail::same_name(bytes_, name.data(), name.size());
        }
        const char* bytes_ = nullptr;
        std::uint16_t name_len_ = 0;
        std::uint16_t value_len_ = 0;
        // A field added by name alone has its code looked up when `name()` is asked (and
        // never written afterwards, so a map shared between threads is only read).
        field code_ = field::unknown;
        bool resolved_ = true;
    };
    using value_type = Field;
    using const_iterator = const Field*;
    using iterator = const_iterator;

    Fields() = default;
    Fields(const Fields& other);
    Fields& operator=(const Fields& other);
    // A map moved from holds nothing: moving and destroying it touch no storage.
    Fields(Fields&& other) noexcept { steal(other); }
    Fields& operator=(Fields&& other) noexcept {
        if (this != &other) {
            if (holds_storage()) free_storage();
            steal(other);
        }
        return *this;
    }
    ~Fields() {
        if (holds_storage()) free_storage();
    }

    const_iterator begin() const { return fields_; }
    const_iterator end() const { return fields_ + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The first field of that name, or `end()`.
    const_iterator find(field code) const;
    const_iterator find(string_view name) const;
    std::size_t count(field code) const;
    std::size_t count(string_view name) const;
    // The first value of that name; empty when there is none.
    string_view operator[](field code) const;
    string_view operator[](string_view name) const;

    // Adds a field after the others. `code` must be the code of `name` (`unknown` for a
    // name that is none of the standard ones). A name or value longer than
    // `max_field_size` throws std::length_error, as Beast's map does.
    void insert(field code, string_view name, string_view value) { add(code, true, name, value); }
    void insert(field code, string_view value) { add(code, true, boost::beast::http::to_string(code), value); }
    void insert(string_view name, string_view value) { add(field::unknown, false, name, value); }

    // A field line of a head a parser has read and checked: a name of token characters, a
    // value without surrounding blanks, both within `max_field_size`. The code is `unknown`
    // for a name that is none of the few a parser looks at (its code is looked up when asked).
    struct Line {
        const char* name;
        const char* value;
        std::uint16_t name_len;
        std::uint16_t value_len;
        field code;
    };
    // The bit of a name (`n` bytes at `name`) among those a map keeps of the names it holds,
    // so that most lookups of a name it does not hold need no walk: the same for names equal
    // but for case.
    static constexpr std::uint64_t name_bit(const char* name, std::size_t n) {
        if (n == 0) return 1;
        // Bit 5 of the bytes is left out: a letter and its capital differ only there.
        const auto ends = static_cast<unsigned char>((name[0] ^ name[n - 1]) & ~0x20);
        return std::uint64_t{1} << ((ends + n) & 63);
    }
    // Whether the map may hold a field whose name has one of `bits` (`name_bit`, or-ed):
    // false only when it holds none.
    bool may_hold(std::uint64_t bits) const { return (names_ & bits) != 0; }
    // The lines of all fields as one run of bytes ("name: value\r\n" each, in order) when
    // they lie one after another, as those of one head or one batch of lines do; else empty.
    string_view contiguous_lines() const {
        if (size_ == 0) return {};
        const char* const start = fields_[0].bytes_;
        const char* at = start;
        for (const Field& f : *this) {
            if (f.bytes_ != at) return {};
            at += std::size_t{f.name_len_} + f.value_len_ + 4;
        }
        return {start, static_cast<std::size_t>(at - start)};
    }
    // Adds `count` lines after the others, as `insert` adds each; `names` holds the bits of
    // their names (`name_bit`, or-ed). `section`, when not empty, holds them exactly as the
    // map stores them ("name: value\r\n" each, one after the other, the lines pointing into
    // it), and is copied as one piece.
    void insert_lines(const Line* lines, std::size_t count, std::uint64_t names, string_view section);
    // Replaces every field of that name with one of `value`, added after the others.
    void set(field code, string_view value);
    void set(string_view name, string_view value);
    // Removes a field; returns the position of the one after it.
    const_iterator erase(const_iterator pos);
    // Removes every field of that name; returns how many there were.
    std::size_t erase(field code);
    std::size_t erase(string_view name);
    // Removes every field, keeping the storage for the next ones.
    void clear();

private:
    struct Block;
    char* store(std::size_t n);
    void next_block(std::size_t n);
    void grow();
    void take_spare();
    void add(field code, bool resolved, string_view name, string_view value);
    [[gnu::noinline]] void make_room(std::size_t n);
    bool holds_storage() const { return fields_ || head_; }
    // Gives the array and blocks back (the first ones to the thread's spares), leaving the
    // members pointing at them: the map is destroyed or overwritten next.
    void free_storage();
    void steal(Fields& other) noexcept {
        fields_ = other.fields_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        head_ = other.head_;
        current_ = other.current_;
        names_ = other.names_;
        other.fields_ = nullptr;
        other.size_ = other.capacity_ = 0;
        other.head_ = other.current_ = nullptr;
        other.names_ = 0;
    }
    void copy_from(const Fields& other);
    template <class Pred>
    std::size_t erase_if(Pred pred);

    Field* fields_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
    Block* head_ = nullptr;     // the first block
    Block* current_ = nullptr;  // the block being filled
    // The bits of the names filed since the map was last cleared (`name_bit`): a lookup of a
    // name whose bit is clear needs no walk. Erasing leaves the bits, which may then be set for
    // a name no longer there.
    std::uint64_t names_ = 0;
};

}  // namespace zarvex::net::http
