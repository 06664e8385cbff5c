// Connect: from a location and a protocol to a registered session, or one fixed sentence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/api_error.h"
#include "core/json.h"
#include "vpn/session.h"

namespace kivo::vpn {

// The full locations document; the program passes auth::locations, which takes AUTH_LOCK.
using LocationsSource = std::function<ApiResult<json::Value>()>;
// The worker input for a WireGuard connection to a location of that document; the program passes
// wireguard::payload, which takes AUTH_LOCK.
using PayloadSource =
    std::function<ApiResult<json::Value>(const json::Value& document, std::int64_t location_id)>;

inline constexpr std::string_view unsupported_protocol = "Unsupported VPN protocol.";
inline constexpr std::string_view already_registered =
    "Disconnect the current VPN before changing servers.";
inline constexpr std::string_view cannot_inspect = "Could not inspect active VPN connections.";
inline constexpr std::string_view another_vpn =
    "Another VPN is active. Disconnect it before starting this connection.";
inline constexpr std::string_view cannot_prepare = "Could not prepare the VPN guard.";
inline constexpr std::string_view cannot_start = "Could not start the VPN guard.";
inline constexpr std::string_view cannot_pass = "Could not pass VPN credentials securely.";
inline constexpr std::string_view not_established =
    "VPN could not be established safely. Check your subscription and NetworkManager VPN "
    "support. Recovery remains armed.";

// Creates `directory` (mode 0700, no parents, not when it exists) holding the worker script.
[[nodiscard]] bool place_worker_script(const std::filesystem::path& directory);

// TMPDIR when set and not empty, else /tmp.
[[nodiscard]] std::filesystem::path temporary_directory();

// Takes SESSION (context.registry) for its whole run and, through `locations` and
// `wireguard_payload`, AUTH_LOCK inside it.
[[nodiscard]] ApiResult<Status> connect(VpnContext context, const LocationsSource& locations,
                                        const PayloadSource& wireguard_payload,
                                        std::int64_t location_id, std::string_view protocol);

}  // namespace kivo::vpn
