// The checks a WireGuard configuration from the provider must pass before the session worker
// turns it into a NetworkManager profile.
#pragma once

#include <string_view>

#include "core/api_error.h"
#include "core/json.h"

namespace kivo::wireguard {

inline constexpr std::string_view configuration_invalid =
    "The server returned an invalid WireGuard configuration.";

// A dotted-quad IPv4 address (no leading zeros) or an IPv6 address in colon-hexadecimal text
// (an IPv4 tail allowed; no brackets, no zone).
[[nodiscard]] bool address(std::string_view text);

// An address, "/", and a length of decimal digits with an optional "+", within its family.
[[nodiscard]] bool prefix(std::string_view text);

// Host and port split at the last ":": the host, less any leading "[" and trailing "]", 1 to 253
// bytes of letters, digits, "-", "." and ":"; the port decimal with an optional "+", 1 to 65535.
[[nodiscard]] bool endpoint(std::string_view text);

// The seven members the worker reads, in a new object, or configuration_invalid. `data` may be
// any value; a missing member is null.
[[nodiscard]] ApiResult<json::Value> validate_data(const json::Value& data);

}  // namespace kivo::wireguard
