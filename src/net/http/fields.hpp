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

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

namespace zarvex::net::http {

// The longest header name or value a map holds (what Beast's map holds); a request head with
// a longer one gets 431.
inline constexpr std::size_t max_field_size = 65533;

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
        string_view name_string() const { return {bytes_, name_len_}; }
        string_view value() const { return {bytes_ + name_len_ + 2, value_len_}; }
        // The whole line: "name: value\r\n".
        string_view line() const { return {bytes_, std::size_t{name_len_} + value_len_ + 4}; }

    private:
        friend class Fields;
        // `is`, with the code's name already looked up.
        bool matches(field code, string_view code_name) const;
        // Whether the name is `name` but for case.
        [[gnu::always_inline]] inline bool is_name(string_view name) const;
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
            if (holds_storage()) release();
            steal(other);
        }
        return *this;
    }
    ~Fields() {
        if (holds_storage()) release();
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
    static std::uint64_t name_bit(const char* name, std::size_t n) {
        if (n == 0) return 1;
        // Bit 5 of the bytes is left out: a letter and its capital differ only there.
        const auto ends = static_cast<unsigned char>((name[0] ^ name[n - 1]) & ~0x20);
        return std::uint64_t{1} << ((ends + n) & 63);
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
    void release();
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
