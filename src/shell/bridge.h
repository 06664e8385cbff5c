// The page's side of the command bridge and the wire format between it and the dispatcher.
//
// Calls and answers cross as JSON text: WebKit reorders members of objects it converts itself,
// and several records the page compares depend on their member order.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/json.h"
#include "shell/dispatcher.h"

namespace kivo::shell {

inline constexpr std::string_view bridge_handler_name = "kivo";

// The script injected before any page script: defines window.__HOST_BRIDGE__.core.invoke and
// stamps every call with `key`, which is made anew at each start. Other frames and pages can
// reach the message handler but never see the key.
[[nodiscard]] std::string bridge_script(std::string_view key);

struct BridgeCall {
    std::string command;
    json::OrderedValue args;  // null when the page sent none
};

// Reads one posted message. A message without the right key, or that is not a call at all, is
// refused with the not-found sentence for whatever name it carried.
[[nodiscard]] std::expected<BridgeCall, std::string> read_call(std::string_view message,
                                                               std::string_view key);

// The text the injected script turns into the promise's value or rejection.
[[nodiscard]] std::string envelope(const Answer& answer);

}  // namespace kivo::shell
