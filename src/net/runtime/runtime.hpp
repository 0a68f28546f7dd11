#pragma once
// The asynchronous runtime: N worker threads, each running its own io_context (a
// connection and everything its requests do stay on one worker), one context with its
// own threads for background tasks, and a small thread pool for blocking calls.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>

#include "net/runtime/stop_signal.hpp"

namespace zarvex::net {

struct RuntimeOptions {
    std::size_t workers = 0;             // 0: one per core
    std::size_t background_threads = 1;
    std::size_t blocking_threads = 2;
    // After a stop request, how long requests in flight (and upgraded sessions) may take
    // before the contexts are stopped outright.
    std::chrono::milliseconds shutdown_grace{30000};
    // How often the heap's free pages are handed back to the system (malloc_trim, or each
    // thread's mimalloc heap collected on that thread): freed buffers of a load peak otherwise
    // stay resident in the workers' heaps. Zero: never.
    std::chrono::milliseconds memory_trim_interval{10000};
    // How long at most a worker goes on polling for events once it has none before it sleeps
    // in the kernel (see IdlePoll). Zero: it sleeps at once.
    std::chrono::microseconds idle_poll{0};
};

// Whether an idle worker polls before it sleeps. Waking a sleeping core costs tens of
// microseconds on a virtual machine whose guest halts without polling first, and a request
// crosses two such waits (its arrival, the upstream's answer). Polling only pays when the
// next event comes soon: a worker polls for up to `max` while at least a quarter of its
// recent idle spells ended within that time, so one whose events come far apart sleeps at
// once as it would without polling.
class IdlePoll {
public:
    explicit IdlePoll(std::chrono::microseconds max) : max_(max) {}
    std::chrono::nanoseconds window() const { return share_ >= quarter ? max_ : std::chrono::nanoseconds(0); }
    // Records an idle spell: the time from the worker's last event to its next one.
    void spell(std::chrono::nanoseconds idle) { share_ += ((idle <= max_ ? whole : 0) - share_) / 8; }

private:
    static constexpr int whole = 256;
    static constexpr int quarter = whole / 4;
    std::chrono::nanoseconds max_;
    int share_ = whole;  // of recent spells that ended within `max_`, in 256ths (weighted by age)
};

// True when a CPU quota (cgroup v2 `cpu.max`, v1 `cpu.cfs_quota_us`) limits this process's
// cgroup or one above it: time a worker spends polling would then count against the quota.
// `self_cgroup` is the text of /proc/self/cgroup, `root` the cgroup file system's mount.
bool cpu_quota_set(std::string_view self_cgroup, const std::filesystem::path& root);
bool cpu_quota_set();

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    std::size_t worker_count() const { return workers_.size(); }
    boost::asio::io_context& worker(std::size_t i) { return *workers_[i]->ctx; }
    boost::asio::io_context& background() { return *background_; }
    boost::asio::thread_pool& blocking() { return *blocking_; }
    StopSignal& stop_signal() { return stop_; }

    // Starts every thread. Work posted before start runs once the threads are up.
    void start();
    // SIGINT and SIGTERM request a graceful stop (handled on the background context).
    void handle_signals();
    // Graceful stop: servers stop accepting and close idle connections; the contexts run
    // until their work is done or the grace period has passed.
    void request_stop() { stop_.request(); }
    // Blocks until every thread has ended (after a stop request).
    void wait();

    // True for a context of a runtime that one thread runs (each worker; the background
    // context when it has one thread): its I/O objects need no strand.
    static bool runs_on_one_thread(boost::asio::execution_context& context);

private:
    // An io_context whose services can be shut down (pending handlers destroyed) before
    // any context of the runtime is destroyed: handlers of one context may own I/O
    // objects of another, and those must never outlive their context's services.
    class Context : public boost::asio::io_context {
    public:
        Context(int concurrency_hint, bool one_thread);
        void shutdown_services() { shutdown(); }
    };
    struct Worker {
        std::unique_ptr<Context> ctx;
        std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
        std::thread thread;
    };
    void begin_shutdown();
    // Runs a context until it is stopped or out of work, with `idle_poll` polling before
    // each sleep; an exception escaping a handler is logged and the context goes on (the
    // handler's operation is gone with it).
    static void run_context(boost::asio::io_context& ctx, const char* role,
                            std::chrono::microseconds idle_poll = std::chrono::microseconds(0));

    RuntimeOptions options_;
    StopSignal stop_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::unique_ptr<Context> background_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> background_guard_;
    std::vector<std::thread> background_threads_;
    std::unique_ptr<boost::asio::thread_pool> blocking_;
    std::unique_ptr<boost::asio::signal_set> signals_;
    std::thread grace_thread_;
    std::thread trim_thread_;
    std::mutex grace_mutex_;
    std::condition_variable grace_cv_;
    bool finished_ = false;
    bool started_ = false;
};

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result
// (or the exception `fn` threw). Not a coroutine itself: the function object is moved
// straight into the pool's work item.
template <class Fn>
auto run_blocking(boost::asio::thread_pool& pool, Fn fn) {
    using R = std::invoke_result_t<Fn>;
    if constexpr (std::is_void_v<R>) {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
            [&pool](auto handler, Fn f) {
                auto caller = boost::asio::get_associated_executor(handler);
                boost::asio::post(pool, [h = std::move(handler), f = std::move(f), caller]() mutable {
                    std::exception_ptr ep;
                    try {
                        f();
                    } catch (...) {
                        ep = std::current_exception();
                    }
                    boost::asio::post(caller, [h = std::move(h), ep]() mutable { std::move(h)(ep); });
                });
            },
            boost::asio::use_awaitable, std::move(fn));
    } else {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
            [&pool](auto handler, Fn f) {
                auto caller = boost::asio::get_associated_executor(handler);
                boost::asio::post(pool, [h = std::move(handler), f = std::move(f), caller]() mutable {
                    std::exception_ptr ep;
                    std::optional<R> out;
                    try {
                        out.emplace(f());
                    } catch (...) {
                        ep = std::current_exception();
                    }
                    boost::asio::post(caller, [h = std::move(h), ep, out = std::move(out)]() mutable {
                        if (out) {
                            std::move(h)(ep, std::move(*out));
                        } else {
                            std::move(h)(ep, R{});
                        }
                    });
                });
            },
            boost::asio::use_awaitable, std::move(fn));
    }
}

}  // namespace zarvex::net
