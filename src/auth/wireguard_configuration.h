// The provider's WireGuard configuration for this device and one server.
#pragma once

#include <string_view>

#include "auth/auth_lock.h"
#include "core/api_error.h"
#include "core/json.h"

namespace kivo::auth {

inline constexpr std::string_view wireguard_configuration_path =
    "/api/v1/vpn/wireguard/configuration";
inline constexpr std::string_view configuration_unreachable =
    "Could not retrieve the WireGuard configuration.";

// The provider's answer document, unchecked beyond "completed" (the caller validates its "data").
// Takes AUTH_LOCK for the whole call. Only a 401 from the provider removes the stored session;
// a stored session that cannot be read or used locally is reported and left where it is.
[[nodiscard]] ApiResult<json::Value> wireguard_configuration(AuthContext context,
                                                             std::string_view server,
                                                             std::string_view device_uuid,
                                                             std::string_view public_key);

}  // namespace kivo::auth
