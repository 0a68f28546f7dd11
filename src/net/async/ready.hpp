#pragma once
// An awaitable that holds its answer already: for a plain function that returns an
// awaitable and sometimes knows the result at once (a refusal, an early answer), so that
// its usual path can hand over another coroutine instead of being one itself.

#include <boost/asio/awaitable.hpp>

namespace zarvex::net {

template <class T>
boost::asio::awaitable<T> ready(T value) {
    co_return value;
}

}  // namespace zarvex::net
