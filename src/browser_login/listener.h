// The loopback HTTP listener that receives the browser's redirect back to the app.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/api_error.h"
#include "core/cancel_flag.h"

namespace kivo::browser_login {

// How long the listener waits. The program uses the defaults; tests shorten them.
struct ListenerLimits {
    // From the start of waiting; rejected requests do not extend it.
    std::chrono::milliseconds deadline{600'000};
    // How often an idle listener looks for a connection and at the cancel flag.
    std::chrono::milliseconds poll{50};
    // The window for reading one request, and each socket's receive and send time-out.
    std::chrono::milliseconds io{2'000};
};

// Accepts connections on `listener` (a bound, listening TCP socket on 127.0.0.1) one at a time
// until one carries the redirect with `state`, and returns its code. Every other request gets an
// error page and waiting goes on. Ends early on a denial, the cancel flag or the deadline. The
// listener is left open.
[[nodiscard]] ApiResult<std::string> wait(int listener, std::string_view state,
                                          const CancelFlag& cancel,
                                          const ListenerLimits& limits = {});

// Writes one complete response with `message` in a small self-closing page; "200 OK" pages also
// carry the script that clears the address bar and closes the tab. Write errors are ignored.
void reply(int connection, std::string_view status, std::string_view message);

// Whether a failed accept with this errno leaves the listener usable: nothing waiting, a signal,
// or a peer that went away between its connect and our accept. Waiting then goes on.
[[nodiscard]] bool passing_accept_error(int error);

// The script of the "200 OK" pages, and the Content-Security-Policy source that allows exactly it.
inline constexpr std::string_view closing_script =
    "history.replaceState(null,'','/oauth/callback');setTimeout(()=>window.close(),1200);";
[[nodiscard]] std::string closing_script_source();

}  // namespace kivo::browser_login
