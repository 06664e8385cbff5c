#include "core/guarded_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace kivo {
namespace {

struct Failure : std::runtime_error {
    Failure() : std::runtime_error("failure") {}
};

TEST(GuardedLock, GivesAccessToTheValueAndReleasesOnScopeExit) {
    GuardedLock<std::vector<int>> lock(std::vector<int>{1});
    {
        auto guard = lock.lock();
        ASSERT_TRUE(guard.has_value());
        (*guard)->push_back(2);
    }
    {
        auto guard = lock.lock();
        ASSERT_TRUE(guard.has_value());
        EXPECT_EQ(**guard, (std::vector<int>{1, 2}));
    }
    EXPECT_FALSE(lock.broken());
}

TEST(GuardedLock, AnExceptionThroughAGuardBreaksTheLockForGood) {
    GuardedLock<int> lock;
    EXPECT_THROW(
        {
            auto guard = lock.lock();
            ASSERT_TRUE(guard.has_value());
            **guard = 1;
            throw Failure();
        },
        Failure);
    EXPECT_TRUE(lock.broken());
    EXPECT_FALSE(lock.lock().has_value());
    EXPECT_FALSE(lock.lock().has_value());
    EXPECT_TRUE(lock.broken());
}

TEST(GuardedLock, ExceptionsThatDoNotUnwindThroughTheGuardLeaveItWhole) {
    GuardedLock<int> lock;

    // Taken and released inside a handler: the exception is caught, not unwinding.
    try {
        throw Failure();
    } catch (const Failure&) {
        auto guard = lock.lock();
        ASSERT_TRUE(guard.has_value());
        **guard += 1;
    }
    EXPECT_FALSE(lock.broken());

    // Taken and released by a destructor that runs while another exception unwinds: that
    // exception was already in flight when the guard was taken, so it is not this holder's.
    struct UsesLockOnDestruction {
        GuardedLock<int>& lock;
        ~UsesLockOnDestruction() {
            auto guard = lock.lock();
            if (guard.has_value()) {
                **guard += 1;
            }
        }
    };
    try {
        UsesLockOnDestruction user{lock};
        throw Failure();
    } catch (const Failure&) {
    }
    EXPECT_FALSE(lock.broken());

    // An exception caught inside the guarded section does not leave through the guard.
    {
        auto guard = lock.lock();
        ASSERT_TRUE(guard.has_value());
        try {
            throw Failure();
        } catch (const Failure&) {
            **guard += 1;
        }
    }
    EXPECT_FALSE(lock.broken());

    auto guard = lock.lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(**guard, 3);
}

TEST(GuardedLock, AMovedFromGuardDoesNotBreakTheLock) {
    GuardedLock<int> lock;
    std::optional<GuardedLock<int>::Guard> kept;
    try {
        auto guard = lock.lock();
        ASSERT_TRUE(guard.has_value());
        kept.emplace(std::move(*guard));
        throw Failure();
    } catch (const Failure&) {
    }
    EXPECT_FALSE(lock.broken());
    ASSERT_TRUE(kept.has_value());
    **kept = 7;
    kept.reset();
    auto again = lock.lock();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(**again, 7);
}

TEST(GuardedLock, SerialisesConcurrentHolders) {
    constexpr int threads = 8;
    constexpr int rounds = 20'000;
    GuardedLock<long> lock;
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&lock] {
                for (int i = 0; i < rounds; ++i) {
                    auto guard = lock.lock();
                    // Read, yield, write back: a lost update shows unless holders are serialised.
                    const long seen = **guard;
                    if (i % 1000 == 0) {
                        std::this_thread::yield();
                    }
                    **guard = seen + 1;
                }
            });
        }
    }
    auto guard = lock.lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(**guard, long{threads} * rounds);
}

}  // namespace
}  // namespace kivo
