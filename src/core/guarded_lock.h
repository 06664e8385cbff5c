// A process-wide lock that stays broken once a holder failed while holding it.
//
// A holder "fails" when an exception unwinds through its guard. The guarded data may then be
// half-changed, so every later taker is refused for good and reports its fixed sentence instead
// of touching the data.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace kivo {

template <class T>
class GuardedLock {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_at_entry_(other.exceptions_at_entry_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
                owner_->broken_.store(true, std::memory_order_release);
            }
        }

        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        friend class GuardedLock;
        Guard(GuardedLock& owner, std::unique_lock<std::mutex> lock)
            : owner_(&owner),
              lock_(std::move(lock)),
              exceptions_at_entry_(std::uncaught_exceptions()) {}

        GuardedLock* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    GuardedLock() = default;
    explicit GuardedLock(T value) : value_(std::move(value)) {}
    GuardedLock(const GuardedLock&) = delete;
    GuardedLock& operator=(const GuardedLock&) = delete;

    // Waits for the lock; nothing when it is broken.
    [[nodiscard]] std::optional<Guard> lock() {
        std::unique_lock<std::mutex> held(mutex_);
        if (broken_.load(std::memory_order_acquire)) {
            return std::nullopt;
        }
        return Guard(*this, std::move(held));
    }

    [[nodiscard]] bool broken() const { return broken_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<bool> broken_{false};
    T value_{};
};

}  // namespace kivo
