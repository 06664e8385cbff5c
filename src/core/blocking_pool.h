// Threads for command bodies that block on the network, the keyring or child processes.
//
// The pool grows on demand up to `max_threads`: a browser sign-in may hold a thread for ten
// minutes and a connect for about 85 seconds, and status polls must not queue behind them.
// Threads idle for `keep_alive` end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace kivo {

class BlockingPool {
public:
    struct Options {
        std::size_t max_threads = 64;
        std::chrono::milliseconds keep_alive{10'000};
    };

    BlockingPool();
    explicit BlockingPool(Options options);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    // Runs every queued job, then joins the threads.
    ~BlockingPool();

    // Queues `job`; it must not throw. False when no thread exists or can be started to run it;
    // the job is then dropped unrun.
    [[nodiscard]] bool submit(std::move_only_function<void()> job);

private:
    using Threads = std::list<std::thread>;

    // Returns false when the thread could not be started. Called with mutex_ held.
    bool start_thread();
    void work(Threads::iterator self);

    // mutex_ guards everything below; it is a leaf lock (no other lock is taken under it, and
    // jobs run without it).
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> queue_;
    // Every thread stays joinable until someone joins it, so the destructor can wait for the
    // last thread to let go of mutex_ before the members go away. A thread that retires moves
    // its own handle from running_ to retired_; submit() and the destructor join those.
    Threads running_;
    Threads retired_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    Options options_;
};

}  // namespace kivo
