// The cancel request of one browser sign-in attempt.
#pragma once

#include <atomic>
#include <memory>

namespace kivo {

// Made false for each attempt and shared by everyone who may look at it; only the cancel command
// sets it, and only to true. Readers check it at fixed points, without a lock.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

[[nodiscard]] inline CancelFlag new_cancel_flag() {
    return std::make_shared<std::atomic<bool>>(false);
}

[[nodiscard]] inline bool is_set(const CancelFlag& flag) {
    return flag && flag->load(std::memory_order_acquire);
}

}  // namespace kivo
