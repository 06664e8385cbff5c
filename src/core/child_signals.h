#pragma once

#include <spawn.h>

namespace kivo {

// Makes `attributes` start a program with SIGPIPE at its default action and no blocked signal.
// Ignored dispositions and the signal mask survive exec: without this, every program we start
// would inherit the SIGPIPE we ignore (so that a dead child's pipe becomes an error value) and
// whatever the starting thread happens to block.
void give_child_default_signals(posix_spawnattr_t& attributes);

}  // namespace kivo
