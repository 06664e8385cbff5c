// The session worker's input for a WireGuard connection.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/api_error.h"
#include "core/json.h"
#include "wireguard/device.h"

namespace kivo::wireguard {

inline constexpr std::string_view not_at_this_location =
    "WireGuard is not available at this location.";

// {"data": the validated configuration, "private_key": the device's key, "protocol": "wireguard"}
// for the location `location_id` of the full locations document. An unsuitable location or system
// is refused before the keyring is touched or the provider asked. On first use the device's key
// and ID are created and stay stored whatever happens next. Takes AUTH_LOCK for the request.
[[nodiscard]] ApiResult<json::Value> payload(const WireGuardContext& context,
                                             const json::Value& document, std::int64_t location_id);

}  // namespace kivo::wireguard
