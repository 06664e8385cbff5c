// Breaks a process-wide lock the way a failing holder does: an exception unwinds through its
// guard. The lock stays broken for the rest of the test program.
#pragma once

#include <stdexcept>

#include "core/guarded_lock.h"

namespace kivo::testing {

template <class T>
void break_lock(GuardedLock<T>& lock) {
    try {
        auto held = lock.lock();
        throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace kivo::testing
