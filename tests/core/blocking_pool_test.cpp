#include "core/blocking_pool.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace kivo {
namespace {

using namespace std::chrono_literals;

// A counter other threads can wait on. The bound on waiting only turns a deadlock into a test
// failure instead of a hung run; no test depends on how fast anything is.
class Tally {
public:
    // Notifying under the lock keeps a waiter from returning, and destroying the Tally, while
    // the notifier still touches changed_.
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }

    [[nodiscard]] bool reaches(int target) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return count_ >= target || abandoned_; }) &&
               count_ >= target;
    }

    // Lets every waiter go, so a failed test can still destroy its pool.
    void abandon() {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        changed_.notify_all();
    }

    [[nodiscard]] int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    bool abandoned_ = false;
};

// Runs `action` when the calling thread ends, which is how the tests see a pool thread retire.
void on_thread_exit(std::function<void()> action) {
    struct Hook {
        std::function<void()> action;
        ~Hook() {
            if (action) {
                action();
            }
        }
    };
    thread_local Hook hook;
    hook.action = std::move(action);
}

TEST(BlockingPool, RunsBlockingJobsSideBySide) {
    // Every job of a burst waits until all of them have started, which can only happen if each
    // one got a thread of its own. Later bursts find some threads idle from the earlier ones and
    // must still start enough new ones.
    constexpr int bursts[] = {1, 4, 16, 2, 16};
    constexpr std::size_t burst_count = std::size(bursts);
    // Declared before the pool so that they outlive every job, even when a burst fails.
    std::array<Tally, burst_count> started;
    std::array<Tally, burst_count> saw_all;
    BlockingPool pool({.max_threads = 16, .keep_alive = 10s});
    for (std::size_t burst = 0; burst < burst_count; ++burst) {
        const int jobs = bursts[burst];
        SCOPED_TRACE("burst of " + std::to_string(jobs));
        for (int i = 0; i < jobs; ++i) {
            ASSERT_TRUE(pool.submit([&, burst, jobs] {
                started[burst].add();
                if (started[burst].reaches(jobs)) {
                    saw_all[burst].add();
                }
            }));
        }
        if (!started[burst].reaches(jobs)) {
            started[burst].abandon();
            FAIL() << "the jobs of the burst were not all running at once";
        }
        EXPECT_TRUE(saw_all[burst].reaches(jobs));
    }
}

TEST(BlockingPool, NeverRunsMoreThanMaxThreadsAndQueuesTheRest) {
    constexpr int max_threads = 3;
    constexpr int jobs = 12;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    int running = 0;
    int peak = 0;
    Tally release;
    Tally first_wave;
    Tally finished;
    {
        BlockingPool pool({.max_threads = max_threads, .keep_alive = 10s});
        for (int i = 0; i < jobs; ++i) {
            ASSERT_TRUE(pool.submit([&] {
                {
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                    peak = std::max(peak, ++running);
                }
                first_wave.add();
                EXPECT_TRUE(release.reaches(1));
                {
                    std::lock_guard lock(mutex);
                    --running;
                }
                finished.add();
            }));
        }
        // The cap is reached, and every further job is waiting in the queue.
        EXPECT_TRUE(first_wave.reaches(max_threads));
        release.add();
        EXPECT_TRUE(finished.reaches(jobs));
    }
    EXPECT_EQ(finished.count(), jobs);
    EXPECT_EQ(peak, max_threads);
    EXPECT_EQ(threads.size(), std::size_t{max_threads});
}

TEST(BlockingPool, IdleThreadsRetireAndThePoolStartsNewOnes) {
    constexpr int workers = 3;
    constexpr std::size_t rounds = 3;
    // Declared before the pool: a thread that never retires still ends, and reports, when the
    // pool is destroyed.
    std::array<Tally, rounds> started;
    std::array<Tally, rounds> ended;
    BlockingPool pool({.max_threads = 8, .keep_alive = 5ms});
    for (std::size_t round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int i = 0; i < workers; ++i) {
            ASSERT_TRUE(pool.submit([&, round] {
                on_thread_exit([&ended, round] { ended[round].add(); });
                started[round].add();
                // Hold every thread until all are busy so each job owns a distinct thread.
                EXPECT_TRUE(started[round].reaches(workers));
            }));
        }
        // Only retirement ends these threads: the pool stays alive throughout.
        ASSERT_TRUE(ended[round].reaches(workers));
    }
}

TEST(BlockingPool, DestructorRunsEveryQueuedJobFirst) {
    std::atomic<int> ran = 0;
    std::atomic<bool> follow_up_ran = false;
    Tally gate;
    {
        BlockingPool pool({.max_threads = 1, .keep_alive = 10s});
        ASSERT_TRUE(pool.submit([&] { EXPECT_TRUE(gate.reaches(1)); }));
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(pool.submit([&] { ++ran; }));
        }
        // A job may queue more work while the pool is shutting down; that runs too.
        ASSERT_TRUE(pool.submit([&] {
            ++ran;
            EXPECT_TRUE(pool.submit([&] { follow_up_ran = true; }));
        }));
        gate.add();
    }
    EXPECT_EQ(ran, 21);
    EXPECT_TRUE(follow_up_ran);
}

TEST(BlockingPool, RefusesAJobWhenNoThreadCanRunIt) {
    auto alive = std::make_shared<int>(0);
    bool ran = false;
    {
        BlockingPool pool({.max_threads = 0, .keep_alive = 10s});
        EXPECT_FALSE(pool.submit([&ran, held = alive] { ran = true; }));
        // The refused job has been dropped, not kept for later.
        EXPECT_EQ(alive.use_count(), 1);
    }
    EXPECT_FALSE(ran);
}

TEST(BlockingPool, SurvivesThreadsRetiringWhileThePoolIsDestroyed) {
    // keep_alive of zero to two milliseconds makes idle timeouts land on or around the
    // destructor; the sanitizers report any touch of a destroyed member.
    for (int i = 0; i < 300; ++i) {
        Tally done;
        BlockingPool pool({.max_threads = 4, .keep_alive = std::chrono::milliseconds(i % 3)});
        for (int j = 0; j < 1 + i % 4; ++j) {
            ASSERT_TRUE(pool.submit([&] { done.add(); }));
        }
        if (i % 2 == 0) {
            EXPECT_TRUE(done.reaches(1 + i % 4));
        }
    }
}

}  // namespace
}  // namespace kivo
