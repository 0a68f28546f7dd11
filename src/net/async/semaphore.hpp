#pragma once
// An asynchronous counting semaphore. A permit is an RAII value: it gives its slot back
// when destroyed, on every path, also when the holder's coroutine is cancelled.

#include <cstddef>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarvex::net {

class Semaphore {
public:
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                release();
                owner_ = o.owner_;
                o.owner_ = nullptr;
            }
            return *this;
        }
        ~Permit() { release(); }
        explicit operator bool() const { return owner_ != nullptr; }
        void release() {
            if (owner_) owner_->give_back();
            owner_ = nullptr;
        }

    private:
        friend class Semaphore;
        explicit Permit(Semaphore* s) : owner_(s) {}
        Semaphore* owner_ = nullptr;
    };

    Semaphore(boost::asio::any_io_executor executor, std::size_t permits) : tokens_(std::move(executor), permits) {
        for (std::size_t i = 0; i < permits; ++i) (void)tokens_.try_send(boost::system::error_code{});
    }

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Waits for a free slot; throws when cancelled (the usual cancellation exception).
    boost::asio::awaitable<Permit> acquire() {
        co_await tokens_.async_receive(boost::asio::use_awaitable);
        co_return Permit(this);
    }

    // A permit when a slot is free right now, an empty permit otherwise.
    Permit try_acquire() {
        bool got = false;
        tokens_.try_receive([&](boost::system::error_code ec) { got = !ec; });
        return got ? Permit(this) : Permit();
    }

private:
    void give_back() { (void)tokens_.try_send(boost::system::error_code{}); }

    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> tokens_;
};

}  // namespace zarvex::net
