/*
 * Resets SIGPIPE to its default action and clears the signal mask in spawn attributes; the flags
 * call is what makes posix_spawn apply both settings.
 */
#include "core/child_signals.h"

#include <csignal>

namespace kivo {

void give_child_default_signals(posix_spawnattr_t& attributes) {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes,
                             static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
}

}  // namespace kivo
