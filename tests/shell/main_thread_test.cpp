#include "shell/main_thread.h"

#include <gtest/gtest.h>

#include <thread>

#include <glib.h>

namespace kivo::shell {
namespace {

TEST(MainThread, PostedJobsWaitForTheMainThreadEvenWhenNoLoopRuns) {
    // Nothing iterates the default context here, as after the window has closed: a job posted
    // from a pool thread must still run on the main thread, not on the thread that posted it.
    bool ran = false;
    std::thread::id ran_on;
    std::thread poster([&] {
        post_to_main_thread([&] {
            ran_on = std::this_thread::get_id();
            ran = true;
        });
    });
    poster.join();
    EXPECT_FALSE(ran);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_TRUE(ran);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace kivo::shell
