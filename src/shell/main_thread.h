#pragma once

#include <functional>

namespace kivo::shell {

// Queues `job` on the default GLib main context, to run on the main thread at its next iteration.
// Callable from any thread. The job never runs on the calling thread, also not while the main loop
// is stopped (after the window has closed): WebKit objects may only be touched on the main thread.
void post_to_main_thread(std::move_only_function<void()> job);

}  // namespace kivo::shell
