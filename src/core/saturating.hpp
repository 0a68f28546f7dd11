/*
 * Each function lets the compiler builtin detect overflow and then picks the limit on the side
 * where the true result lies.
 */
#pragma once
// Saturating integer arithmetic: results clamp to the type's range instead of wrapping.

#include <concepts>
#include <limits>

namespace zarvex::core {

template <std::integral T>
constexpr T saturating_add(T a, T b) {
    T r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    // Signed addition overflows only when both signs agree, so b alone tells the side: for int8_t,
    // 100 + 100 gives 127.
    if constexpr (std::is_signed_v<T>) return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    else return std::numeric_limits<T>::max();
}

template <std::integral T>
constexpr T saturating_sub(T a, T b) {
    T r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    // Taking away a positive b can only overflow downwards; unsigned 3 - 5 gives 0.
    if constexpr (std::is_signed_v<T>) return b > 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    else return std::numeric_limits<T>::min();
}

template <std::integral T>
constexpr T saturating_mul(T a, T b) {
    T r;
    if (!__builtin_mul_overflow(a, b, &r)) return r;
    if constexpr (std::is_signed_v<T>)
        return (a < 0) != (b < 0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    else return std::numeric_limits<T>::max();
}

}  // namespace zarvex::core
