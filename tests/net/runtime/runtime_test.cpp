#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/async/bounded_queue.hpp"
#include "net/async/notify.hpp"
#include "net/async/semaphore.hpp"
#include "net/async/swap_cell.hpp"
#include "net/async/worker_local.hpp"
#include "net/runtime/runtime.hpp"
#include "support/peers.hpp"

namespace zarvex::net {
namespace {

namespace asio = boost::asio;

TEST(NetRuntime, WorkersBackgroundAndBlockingPool) {
    RuntimeOptions o;
    o.workers = 3;
    Runtime rt(o);
    EXPECT_EQ(rt.worker_count(), 3u);
    rt.start();
    auto on_pool = asio::co_spawn(
        rt.worker(0),
        [&]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
            auto worker_thread = std::this_thread::get_id();
            auto pool_thread = co_await run_blocking(rt.blocking(), [] { return std::this_thread::get_id(); });
            // Resumed on the worker again.
            EXPECT_EQ(std::this_thread::get_id(), worker_thread);
            co_return std::make_pair(worker_thread, pool_thread);
        },
        asio::use_future);
    auto [w, p] = on_pool.get();
    EXPECT_NE(w, p);

    auto thrown = asio::co_spawn(
        rt.worker(1),
        [&]() -> asio::awaitable<void> { co_await run_blocking(rt.blocking(), [] { throw std::runtime_error("x"); }); },
        asio::use_future);
    EXPECT_THROW(thrown.get(), std::runtime_error);

    // A background task that waits for the stop signal lets the runtime end.
    std::atomic<bool> saw_stop{false};
    asio::co_spawn(
        rt.background(),
        [&]() -> asio::awaitable<void> {
            co_await rt.stop_signal().wait();
            saw_stop = true;
        },
        asio::detached);
    rt.request_stop();
    rt.wait();
    EXPECT_TRUE(saw_stop);
}

// One worker per core the process may run on (taskset, cpusets), not per installed core.
TEST(NetRuntime, DefaultWorkersFollowTheAffinityMask) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(before), &before), 0);
    int first = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu)
        if (CPU_ISSET(cpu, &before)) first = cpu;
    ASSERT_GE(first, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    std::size_t workers = 0;
    {
        Runtime rt(RuntimeOptions{});
        workers = rt.worker_count();
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof(before), &before), 0);
    EXPECT_EQ(workers, 1u);
}

// A CPU quota on the process's cgroup or one above it, in either hierarchy; none where the
// quota files say "max" or -1, or where there are none.
TEST(NetRuntime, CpuQuotaIsFoundOnTheCgroupOrAParent) {
    test::TempDir root;
    const auto put = [&](const std::string& dir, const std::string& file, const std::string& value) {
        std::filesystem::create_directories(root.path + "/" + dir);
        root.write(dir + "/" + file, value + "\n");
    };
    put("free/svc", "cpu.max", "max 100000");
    put("free", "cpu.max", "max 100000");
    put("capped/svc", "cpu.max", "max 100000");
    put("capped", "cpu.max", "150000 100000");
    put("cpu,cpuacct/free/svc", "cpu.cfs_quota_us", "-1");
    put("cpu,cpuacct/capped/svc", "cpu.cfs_quota_us", "-1");
    put("cpu,cpuacct/capped", "cpu.cfs_quota_us", "50000");
    const std::pair<std::string, bool> cases[] = {
        {"0::/free/svc\n", false},
        {"0::/capped/svc\n", true},
        {"0::/\n", false},                                          // no cpu.max at the root
        {"12:memory:/capped\n4:cpu,cpuacct:/free/svc\n0::/\n", false},
        {"4:cpu,cpuacct:/capped/svc\n", true},
        {"4:cpuacct:/capped/svc\n", false},                         // not the cpu controller
        {"", false},
    };
    for (const auto& [cgroup, capped] : cases) {
        EXPECT_EQ(cpu_quota_set(cgroup, root.path), capped) << cgroup;
    }
}

// The descriptor table is grown before the runtime's threads start: grown later, under
// several threads, each growth stalls every thread that opens a descriptor.
TEST(NetRuntime, TheDescriptorTableIsGrownBeforeTheThreadsStart) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    Runtime rt(RuntimeOptions{1, 1, 1});
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long slots = 0;
    while (std::getline(status, line))
        if (line.rfind("FDSize:", 0) == 0) slots = std::stoul(line.substr(7));
    EXPECT_GE(slots, std::min<rlim_t>(limit.rlim_cur, 65536));
}

// Strands can be left out only on a context that one thread runs.
TEST(NetRuntime, ContextsRunByOneThreadAreMarked) {
    Runtime one(RuntimeOptions{2, 1, 1});
    EXPECT_TRUE(Runtime::runs_on_one_thread(one.worker(0)));
    EXPECT_TRUE(Runtime::runs_on_one_thread(one.worker(1)));
    EXPECT_TRUE(Runtime::runs_on_one_thread(one.background()));
    Runtime two(RuntimeOptions{1, 2, 1});
    EXPECT_FALSE(Runtime::runs_on_one_thread(two.background()));
    boost::asio::io_context plain(1);
    EXPECT_FALSE(Runtime::runs_on_one_thread(plain));
}

TEST(NetRuntime, SigtermStartsTheStop) {
    RuntimeOptions o;
    o.workers = 1;
    Runtime rt(o);
    rt.handle_signals();
    rt.start();
    ::raise(SIGTERM);
    rt.wait();  // returns only because the signal requested the stop
    EXPECT_TRUE(rt.stop_signal().requested());
}

TEST(NetAsync, BoundedQueueDropsWhenFull) {
    asio::io_context ctx;
    BoundedQueue<int> q(ctx.get_executor(), 2);
    EXPECT_TRUE(q.try_push(1));
    EXPECT_TRUE(q.try_push(2));
    EXPECT_FALSE(q.try_push(3));
    EXPECT_EQ(q.dropped(), 1u);
    std::vector<int> got;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            while (auto v = co_await q.pop()) got.push_back(*v);
        },
        asio::detached);
    ctx.run_for(std::chrono::milliseconds(20));
    q.try_push(4);
    q.close();
    EXPECT_FALSE(q.try_push(5));
    ctx.restart();
    ctx.run();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(q.dropped(), 2u);
}

// Taking what is ready in one step takes what single takes would, in order, up to the room.
TEST(NetAsync, BoundedQueueTakesWhatIsReadyAsSingleTakesWould) {
    asio::io_context ctx;
    const struct {
        int queued;
        std::size_t held;
        std::size_t most;
    } cases[] = {{0, 0, 4}, {1, 0, 4}, {3, 0, 2}, {5, 2, 4}, {4, 4, 4}, {6, 1, 128}, {2, 5, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queued);
        BoundedQueue<int> one_step(ctx.get_executor(), 16);
        BoundedQueue<int> one_by_one(ctx.get_executor(), 16);
        for (int i = 0; i < c.queued; ++i) {
            one_step.try_push(i);
            one_by_one.try_push(i);
        }
        std::vector<int> fast(c.held, -1);
        std::vector<int> slow(c.held, -1);
        const std::size_t took = one_step.try_pop_into(fast, c.most);
        while (slow.size() < c.most) {
            auto v = one_by_one.try_pop();
            if (!v) break;
            slow.push_back(*v);
        }
        EXPECT_EQ(fast, slow);
        EXPECT_EQ(took, slow.size() - c.held);
        // The same items are left behind.
        for (int i = 0; i < c.queued; ++i) EXPECT_EQ(one_step.try_pop(), one_by_one.try_pop());
    }
}

TEST(NetAsync, SemaphorePermitsAreGivenBack) {
    asio::io_context ctx;
    Semaphore sem(ctx.get_executor(), 1);
    auto held = sem.try_acquire();
    EXPECT_TRUE(held);
    EXPECT_FALSE(sem.try_acquire());
    bool second = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto p = co_await sem.acquire();
            second = true;
        },
        asio::detached);
    ctx.run_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(second);
    held.release();
    ctx.restart();
    ctx.run();
    EXPECT_TRUE(second);
    EXPECT_TRUE(sem.try_acquire());  // the coroutine's permit came back when it ended
}

TEST(NetAsync, NotifyKeepsOneWakeUp) {
    asio::io_context ctx;
    Notify n(ctx.get_executor());
    n.notify_one();
    n.notify_one();
    int woken = 0;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            co_await n.wait();
            ++woken;
            co_await n.wait();
            ++woken;
        },
        asio::detached);
    ctx.run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(woken, 1);
    n.notify_one();
    ctx.restart();
    ctx.run();
    EXPECT_EQ(woken, 2);
}

TEST(NetAsync, SwapCellSnapshotsSurviveReplacement) {
    SwapCell<std::string> cell(std::string("one"));
    auto snap = cell.load();
    cell.store(std::string("two"));
    EXPECT_EQ(*snap, "one");
    EXPECT_EQ(*cell.load(), "two");
    auto old = cell.exchange(std::make_shared<const std::string>("three"));
    EXPECT_EQ(*old, "two");
    EXPECT_EQ(*cell.load(), "three");
}

// Each thread keeps its own copy of what it last read: after a store, every thread reads
// the new value, also with more cells than a thread keeps copies of (so cells share them).
TEST(NetAsync, SwapCellEveryThreadReadsTheLatestStore) {
    std::vector<std::unique_ptr<SwapCell<int>>> cells;
    for (int i = 0; i < 70; ++i) cells.push_back(std::make_unique<SwapCell<int>>(i));
    auto read_all = [&](int offset) {
        for (int round = 0; round < 2; ++round)
            for (int i = 0; i < 70; ++i) EXPECT_EQ(*cells[i]->load(), i + offset) << i;
    };
    read_all(0);
    std::thread([&] { read_all(0); }).join();
    for (int i = 0; i < 70; ++i) cells[i]->store(i + 100);
    read_all(100);
    std::thread([&] { read_all(100); }).join();

    SwapCell<int> empty;
    EXPECT_EQ(empty.load(), nullptr);
    empty.store(5);
    EXPECT_EQ(*empty.load(), 5);
}

struct CountedWords : WorkerCache<int, std::string, 2> {};
struct OtherWords : WorkerCache<int, std::string, 2> {};

// A cache keeps the last values kept, the oldest replaced first; each thread and each use
// type has its own.
TEST(NetAsync, WorkerCacheKeepsTheLastValuesOfEachThread) {
    auto& cache = worker_local<CountedWords>();
    auto word_of = [](CountedWords& c, int key) {
        const std::string* found = c.find([&](int k) { return k == key; });
        return found ? *found : std::string("-");
    };
    EXPECT_EQ(word_of(cache, 1), "-");
    EXPECT_EQ(cache.keep(1, "one"), "one");
    cache.keep(2, "two");
    EXPECT_EQ(word_of(cache, 1) + word_of(cache, 2), "onetwo");
    cache.keep(3, "three");
    EXPECT_EQ(word_of(cache, 1) + word_of(cache, 2) + word_of(cache, 3), "-twothree");
    EXPECT_EQ(&worker_local<CountedWords>(), &cache);
    EXPECT_EQ(worker_local<OtherWords>().find([](int) { return true; }), nullptr);
    std::thread([&] {
        EXPECT_NE(&worker_local<CountedWords>(), &cache);
        EXPECT_EQ(word_of(worker_local<CountedWords>(), 2), "-");
    }).join();
    EXPECT_EQ(word_of(cache, 2), "two");
}

struct SpareTwo {};

// A freed block serves the next object of its type on the same thread, up to the number
// kept; one more freed goes back to the heap, and another thread keeps blocks of its own.
TEST(NetAsync, SpareBlocksServeTheNextObjectsOfTheirThread) {
    using Spare = SpareBlocks<SpareTwo, 2>;
    void* a = Spare::take(64);
    void* b = Spare::take(64);
    void* c = Spare::take(64);
    Spare::give(a);
    Spare::give(b);
    Spare::give(c);  // beyond the two kept
    std::thread([&] {
        void* other = Spare::take(64);
        EXPECT_NE(other, a);
        EXPECT_NE(other, b);
        Spare::give(other);
    }).join();
    void* first = Spare::take(64);
    void* second = Spare::take(64);
    EXPECT_EQ(first, b);
    EXPECT_EQ(second, a);
    Spare::give(first);
    Spare::give(second);
}

}  // namespace
}  // namespace zarvex::net
