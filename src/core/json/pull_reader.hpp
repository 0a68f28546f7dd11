#pragma once
// Strict JSON pull reader over a byte buffer.
//
// Values are read one token at a time, straight into the caller's records. Errors carry
// the serde_json texts ("EOF while parsing a value", "trailing comma", ...) followed by
// " at line L column C". Containers that the caller enters use a nesting budget of 128
// levels for the whole input; values skipped with `skip_value` do not use it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace zarvex::core::json {

enum class ValueKind { Null, Boolean, Number, String, Object, Array };

struct Number {
    enum class Kind { U64, I64, F64 } kind = Kind::U64;
    std::uint64_t u = 0;   // Kind::U64
    std::int64_t i = 0;    // Kind::I64 (always negative)
    double f = 0.0;        // Kind::F64
};

class PullReader {
public:
    static constexpr std::size_t kDefaultDepthLimit = 128;

    explicit PullReader(std::string_view input, std::size_t depth_limit = kDefaultDepthLimit);

    // Kind of the next value, after whitespace. Fails with "EOF while parsing a value" at
    // the end of input and "expected value" on a byte that starts no value.
    Result<ValueKind> peek_kind();

    Result<void> read_null();
    Result<bool> read_bool();
    Result<Number> read_number();
    // The decoded text. Borrowed from the input when it has no escapes, otherwise from an
    // internal buffer; valid until the next read.
    Result<std::string_view> read_string();

    // Objects: `begin_object`, then `next_key` until it gives nullopt (the closing brace is
    // consumed then). `next_key` also consumes the colon after the key.
    Result<void> begin_object();
    Result<std::optional<std::string_view>> next_key();

    // Arrays: `begin_array`, then `next_element` until it gives false (the closing bracket
    // is consumed then). `end_array` closes an array whose remaining elements are not
    // wanted: anything but "]" is "trailing characters" ("trailing comma" for ",]").
    Result<void> begin_array();
    Result<bool> next_element();
    Result<void> end_array();

    // Reads and drops one well-formed value, iteratively: of any depth, or with
    // `within_budget` refused where `read_value` would refuse it ("recursion limit
    // exceeded" past the nesting budget, "number out of range").
    Result<void> skip_value(bool within_budget = false);
    // Reads one value into a value tree (members sorted). A member repeated in one object
    // keeps the last value, or with `refuse_duplicates` fails with "duplicate field `k`".
    Result<nlohmann::json> read_value(bool refuse_duplicates = false);
    // Only whitespace may follow the last value: otherwise "trailing characters".
    Result<void> finish();

    // An error with the position of the last byte consumed ("{msg} at line L column C").
    CoreError error(std::string_view message) const;
    // An error with the position of the next byte.
    CoreError peek_error(std::string_view message) const;
    // An error at the closing quote of the last key that `next_key` read.
    CoreError key_error(std::string_view message) const { return error_at(key_end_, message); }

    std::size_t offset() const { return pos_; }

private:
    // A stack that keeps its first N entries inline: documents of usual depth are read
    // without allocating.
    template <class T, std::size_t N>
    class SmallStack {
    public:
        void push_back(T value) {
            if (size_ < N) {
                inline_[size_] = value;
            } else {
                overflow_.push_back(value);
            }
            ++size_;
        }
        void pop_back() {
            --size_;
            if (size_ >= N) overflow_.pop_back();
        }
        T& back() { return size_ <= N ? inline_[size_ - 1] : overflow_.back(); }
        const T& back() const { return size_ <= N ? inline_[size_ - 1] : overflow_.back(); }
        std::size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        void clear() {
            size_ = 0;
            overflow_.clear();
        }

    private:
        std::array<T, N> inline_{};
        std::vector<T> overflow_;
        std::size_t size_ = 0;
    };
    struct Frame {
        bool array;
        bool first;
    };
    struct SkipFrame {
        bool object;
        bool first;
    };
    void skip_ws();
    bool at_end() const { return pos_ >= in_.size(); }
    char peek() const { return in_[pos_]; }
    CoreError error_at(std::size_t index, std::string_view message) const;
    Result<void> enter(bool array);
    Result<void> expect_ident(std::string_view rest);
    Result<void> scan_string(bool keep);
    Result<void> scan_number(Number* out);
    Result<void> read_into(nlohmann::json& out, bool refuse_duplicates);

    std::string_view in_;
    std::size_t pos_ = 0;
    std::size_t depth_limit_;
    SmallStack<Frame, 32> frames_;
    std::string scratch_;
    SmallStack<SkipFrame, 32> skip_stack_;
    std::string_view last_string_;
    std::size_t key_end_ = 0;
};

}  // namespace zarvex::core::json
