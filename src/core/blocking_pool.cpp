#include "core/blocking_pool.h"

#include <iterator>
#include <system_error>
#include <utility>

namespace kivo {

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options) : options_(options) {}

BlockingPool::~BlockingPool() {
    Threads threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // From here on the threads no longer touch running_ or retired_ (see work()), so their
        // handles can be taken out while they drain the queue.
        threads.splice(threads.end(), running_);
        threads.splice(threads.end(), retired_);
    }
    wake_.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

bool BlockingPool::submit(std::move_only_function<void()> job) {
    Threads finished;
    bool accepted = true;
    {
        std::lock_guard lock(mutex_);
        finished.swap(retired_);
        queue_.push_back(std::move(job));
        // While stopping, only a running job can still be submitting (anyone else would be using
        // a pool that is being destroyed), and its own thread comes back for the queue before it
        // ends, so the job is kept and no thread is started.
        //
        // Comparing with the queue length rather than "is anyone idle" matters when several jobs
        // arrive before an idle thread has woken to take the first one.
        if (!stopping_ && queue_.size() > idle_) {
            const bool started = running_.size() < options_.max_threads && start_thread();
            if (!started && running_.empty()) {
                queue_.pop_back();
                accepted = false;
            }
        }
    }
    if (accepted) {
        wake_.notify_one();
    }
    // A retired thread has already released mutex_ for the last time; joining frees its stack.
    for (std::thread& thread : finished) {
        thread.join();
    }
    return accepted;
}

bool BlockingPool::start_thread() {
    running_.emplace_back();
    const Threads::iterator self = std::prev(running_.end());
    try {
        // The new thread's first step is to lock mutex_, which the caller holds, so it cannot
        // look at its handle before this assignment is done.
        *self = std::thread([this, self] { work(self); });
    } catch (const std::system_error&) {
        running_.erase(self);
        return false;
    }
    return true;
}

void BlockingPool::work(Threads::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!queue_.empty()) {
            std::move_only_function<void()> job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            job();
            // The job's captures are destroyed outside the lock too.
            job = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_) {
            // The destructor owns this thread's handle now and joins it.
            return;
        }
        ++idle_;
        const bool woken = wake_.wait_for(lock, options_.keep_alive,
                                          [this] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woken) {
            retired_.splice(retired_.end(), running_, self);
            return;
        }
    }
}

}  // namespace kivo
