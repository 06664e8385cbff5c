// The program's desktop shell: one window, one web view, the page and its command bridge.
#pragma once

namespace kivo::shell {

// Builds the shell, shows the window and runs the event loop until the window closes. Returns the
// process exit status; start-up failures are reported on standard error with status 101.
[[nodiscard]] int run(int argc, char** argv);

}  // namespace kivo::shell
