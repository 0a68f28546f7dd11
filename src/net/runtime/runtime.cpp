#include "net/runtime/runtime.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/logging.hpp"

// Present when the executable runs on mimalloc: each thread's heap then hands its free
// pages back only when that thread collects it, which an idle worker never does by itself.
extern "C" void mi_collect(bool force) __attribute__((weak));

namespace zarvex::net {

namespace {

// The CPUs this process may run on (its affinity mask, as taskset or a cpuset sets it),
// else the machine's: a worker per usable core, not per installed one.
std::size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// The first line of a file, or nothing when it cannot be read.
std::optional<std::string> first_line(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// Whether a quota file in the cgroup `path` under `top`, or in one above it up to `top`, sets
// a limit.
bool quota_on_path(const std::filesystem::path& top, const std::string& path, const char* file,
                   bool (*limits)(const std::string&)) {
    std::filesystem::path dir = path.empty() ? top : top / path;
    for (;;) {
        if (auto line = first_line(dir / file); line && limits(*line)) return true;
        if (dir == top || !dir.has_relative_path() || dir.parent_path() == dir) return false;
        dir = dir.parent_path();
    }
}

// The descriptor table is grown to this many slots at most before the first thread starts.
constexpr rlim_t kReservedDescriptors = 65536;

// Grows the process's descriptor table at once to what the descriptor limit allows. The
// kernel grows it by doubling as descriptors are opened, and once the process has several
// threads each growth waits for an RCU grace period while every thread that opens a
// descriptor (an accept, a new upstream socket) waits behind it: tens of milliseconds on a
// busy virtual machine, in the middle of a burst of new connections.
void reserve_descriptor_table() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t slots = std::min(limit.rlim_cur, kReservedDescriptors);
    if (slots <= 64) return;
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // The table keeps its size once the high descriptor is closed again.
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(slots - 1));
    if (high >= 0) ::close(high);
    ::close(fd);
}

}  // namespace

bool cpu_quota_set(std::string_view self_cgroup, const std::filesystem::path& root) {
    // Lines "id:controllers:path": "0::path" for the unified hierarchy (v2), a list holding
    // "cpu" for the v1 cpu controller.
    while (!self_cgroup.empty()) {
        const auto end = self_cgroup.find('\n');
        std::string_view line = self_cgroup.substr(0, end);
        self_cgroup = end == std::string_view::npos ? std::string_view() : self_cgroup.substr(end + 1);
        const auto c1 = line.find(':');
        const auto c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
        std::string path(line.substr(c2 + 1));
        while (!path.empty() && path.front() == '/') path.erase(0, 1);
        while (!path.empty() && path.back() == '/') path.pop_back();
        if (controllers.empty()) {
            // "max 100000", or "<quota> <period>"
            if (quota_on_path(root, path, "cpu.max",
                              [](const std::string& v) { return v.rfind("max", 0) != 0; }))
                return true;
            continue;
        }
        bool cpu = false;
        for (std::string_view rest = controllers; !rest.empty();) {
            const auto comma = rest.find(',');
            if (rest.substr(0, comma) == "cpu") cpu = true;
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        if (!cpu) continue;
        const std::filesystem::path mount = root / std::string(controllers);
        // -1: no quota
        if (quota_on_path(mount, path, "cpu.cfs_quota_us",
                          [](const std::string& v) { return !v.empty() && v != "-1"; }))
            return true;
    }
    return false;
}

bool cpu_quota_set() {
    std::ifstream in("/proc/self/cgroup");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cpu_quota_set(text, "/sys/fs/cgroup");
}

Runtime::Runtime(RuntimeOptions options) : options_(options) {
    reserve_descriptor_table();
    std::size_t n = options_.workers;
    if (n == 0) n = usable_cores();
    for (std::size_t i = 0; i < n; ++i) {
        auto w = std::make_unique<Worker>();
        // One thread runs a worker's context, and only that thread touches the sockets of
        // its reactor (other threads post to it; a connection moves to another worker as a
        // bare descriptor): their operations need no lock. The scheduler and the reactor's
        // registrations and timers keep theirs, for what other threads post and cancel.
        w->ctx = std::make_unique<Context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO, true);
        w->guard.emplace(w->ctx->get_executor());
        workers_.push_back(std::move(w));
    }
    // A background context run by one thread says so: a handler it queues from that thread
    // goes to the thread's own queue without the lock, and no other thread is woken for it
    // (there is none), with every lock kept for what other threads post and touch.
    const bool one_background_thread = options_.background_threads <= 1;
    background_ = std::make_unique<Context>(
        one_background_thread ? BOOST_ASIO_CONCURRENCY_HINT_1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT, one_background_thread);
    background_guard_.emplace(background_->get_executor());
    blocking_ = std::make_unique<boost::asio::thread_pool>(std::max<std::size_t>(1, options_.blocking_threads));
    stop_.on_stop([this] { begin_shutdown(); });
}

Runtime::~Runtime() {
    request_stop();
    wait();
    signals_.reset();
    // Destroy every pending handler of every context first, then the contexts: a
    // connection released from one context may still close timers and sockets of
    // another, whose services must exist until then.
    for (auto& w : workers_) w->ctx->shutdown_services();
    background_->shutdown_services();
}

namespace {
// Marks a context that one thread runs; a service, so that any holder of the context can ask.
struct OneThreadMark : boost::asio::execution_context::service {
    using key_type = OneThreadMark;
    static inline boost::asio::execution_context::id id;
    explicit OneThreadMark(boost::asio::execution_context& owner) : service(owner) {}
    void shutdown() override {}
};
}  // namespace

Runtime::Context::Context(int concurrency_hint, bool one_thread) : boost::asio::io_context(concurrency_hint) {
    if (one_thread) boost::asio::make_service<OneThreadMark>(*this);
}

bool Runtime::runs_on_one_thread(boost::asio::execution_context& context) {
    return boost::asio::has_service<OneThreadMark>(context);
}

namespace {

void log_handler_failure(const char* role, const char* what) {
    if (what) {
        core::log_error("zarvex_net::runtime", "a handler failed with an exception; its operation was dropped",
                        {{"context", role}, {"error", what}});
    } else {
        core::log_error("zarvex_net::runtime", "a handler failed with an exception; its operation was dropped",
                        {{"context", role}});
    }
}

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Runs `ctx` until it is stopped or out of work, polling up to `idle_poll` (as `IdlePoll`
// decides) before each sleep.
void run_polling(boost::asio::io_context& ctx, std::chrono::microseconds idle_poll) {
    using Clock = std::chrono::steady_clock;
    IdlePoll poll(idle_poll);
    auto last_event = Clock::now();
    bool idle = false;  // polled in vain since the last event
    for (;;) {
        // poll() runs what is ready, the reactor's events included, without sleeping.
        if (ctx.poll() > 0) {
            const auto now = Clock::now();
            if (idle) poll.spell(now - last_event);
            idle = false;
            last_event = now;
            continue;
        }
        if (ctx.stopped()) return;  // stopped, or out of work after the stop request
        idle = true;
        if (Clock::now() - last_event < poll.window()) {
            spin_pause();
            continue;
        }
        if (ctx.run_one() == 0) return;
        const auto now = Clock::now();
        poll.spell(now - last_event);
        idle = false;
        last_event = now;
    }
}

}  // namespace

void Runtime::run_context(boost::asio::io_context& ctx, const char* role, std::chrono::microseconds idle_poll) {
    for (;;) {
        try {
            if (idle_poll.count() > 0) {
                run_polling(ctx, idle_poll);
            } else {
                ctx.run();
            }
            return;
        } catch (const std::exception& e) {
            log_handler_failure(role, e.what());
        } catch (...) {
            log_handler_failure(role, nullptr);
        }
    }
}

void Runtime::start() {
    if (started_) return;
    started_ = true;
    for (auto& w : workers_) {
        w->thread = std::thread([ctx = w->ctx.get(), idle_poll = options_.idle_poll] {
            run_context(*ctx, "worker", idle_poll);
        });
    }
    const std::size_t bg = std::max<std::size_t>(1, options_.background_threads);
    if (options_.memory_trim_interval.count() > 0) {
        trim_thread_ = std::thread([this, bg] {
            std::unique_lock lock(grace_mutex_);
            while (!grace_cv_.wait_for(lock, options_.memory_trim_interval, [this] { return finished_; })) {
                lock.unlock();
                if (mi_collect) {
                    for (auto& w : workers_) boost::asio::post(*w->ctx, [] { mi_collect(true); });
                    for (std::size_t i = 0; i < bg; ++i) boost::asio::post(*background_, [] { mi_collect(true); });
                } else {
                    ::malloc_trim(0);
                }
                lock.lock();
            }
        });
    }
    for (std::size_t i = 0; i < bg; ++i) {
        background_threads_.emplace_back([ctx = background_.get()] { run_context(*ctx, "background"); });
    }
}

void Runtime::handle_signals() {
    signals_ = std::make_unique<boost::asio::signal_set>(*background_, SIGINT, SIGTERM);
    signals_->async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) request_stop();
    });
}

void Runtime::begin_shutdown() {
    // Drop the work guards: each context returns once its remaining work (requests in
    // flight, background tasks reacting to the stop) is done.
    for (auto& w : workers_) {
        boost::asio::post(*w->ctx, [w = w.get()] { w->guard.reset(); });
    }
    boost::asio::post(*background_, [this] {
        if (signals_) signals_->cancel();
        background_guard_.reset();
    });
    std::lock_guard lock(grace_mutex_);
    if (grace_thread_.joinable()) return;
    grace_thread_ = std::thread([this] {
        std::unique_lock lock(grace_mutex_);
        if (!grace_cv_.wait_for(lock, options_.shutdown_grace, [this] { return finished_; })) {
            for (auto& w : workers_) w->ctx->stop();
            background_->stop();
        }
    });
}

void Runtime::wait() {
    if (!started_) {
        // Nothing ran: let posted work go without threads.
        for (auto& w : workers_) w->guard.reset();
        background_guard_.reset();
    }
    for (auto& w : workers_) {
        if (w->thread.joinable()) w->thread.join();
    }
    for (auto& t : background_threads_) {
        if (t.joinable()) t.join();
    }
    background_threads_.clear();
    blocking_->join();
    {
        std::lock_guard lock(grace_mutex_);
        finished_ = true;
    }
    grace_cv_.notify_all();
    std::thread grace;
    {
        std::lock_guard lock(grace_mutex_);
        grace.swap(grace_thread_);
    }
    if (grace.joinable()) grace.join();
    if (trim_thread_.joinable()) trim_thread_.join();
}

}  // namespace zarvex::net
