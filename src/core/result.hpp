/*
 * Carries either a value or an error out of a call, and is nodiscard so that a dropped outcome
 * draws a warning. A caller tests ok() first and then reads the one side that is there. make_err
 * wraps an error without naming the value type, and the converting constructors turn that wrapper
 * into whichever Result the function returns.
 */
#pragma once
// A value or an error, returned by every fallible operation.

#include <cassert>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

#include "core/error.hpp"

namespace zarvex::core {

template <class E>
struct Err {
    E error;
};
template <class E>
Err(E) -> Err<E>;

template <class E>
Err<std::decay_t<E>> make_err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E = CoreError>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // Leaves out Result and E themselves, so copies, moves and plain errors go to their own
    // constructors even when T could be built from them.
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                                                !std::is_same_v<std::decay_t<U>, E>>>
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
    template <class G>
    Result(Err<G> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Needs ok(). With asserts compiled out, std::get still throws std::bad_variant_access on the
    // wrong side.
    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!ok()); return std::get<1>(v_); }
    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : e_(std::move(error)), ok_(false) {}
    template <class G>
    Result(Err<G> err) : e_(E(std::move(err.error))), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    // Needs a failed result: with asserts compiled out, nothing else checks that e_ is filled.
    const E& error() const& { assert(!ok_); return *e_; }
    E&& error() && { assert(!ok_); return std::move(*e_); }

private:
    std::optional<E> e_;
    // Stays in step with e_: true while it is empty, cleared by the constructors that fill it.
    bool ok_ = true;
};

}  // namespace zarvex::core
