// The IKEv2 connection plan: server, EAP credentials and identities for one location, each
// checked to fit the comma-separated settings text the session worker hands NetworkManager.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.h"

namespace kivo::vpn {

struct Ikev2Plan {
    std::string server;
    std::string username;
    // EAP secret: kept only here and in the worker input built from it.
    std::string password;
    std::string local_id;
    std::string remote_id;
    std::int64_t location_id = 0;
};

inline constexpr std::string_view data_incomplete = "VPN data is incomplete.";
inline constexpr std::string_view location_unavailable =
    "The selected VPN location is unavailable.";
inline constexpr std::string_view not_a_server = "This item is not a VPN server.";
inline constexpr std::string_view settings_invalid = "VPN settings are missing or invalid.";
inline constexpr std::string_view credentials_invalid = "VPN credentials are missing or invalid.";

// The item of `location_id` in the full locations document, when the document is complete and the
// item is a VPN server (credential group 1, 2 or 4); else the sentence that says which. Every
// protocol's plan starts here. No I/O.
[[nodiscard]] std::expected<const json::Value*, std::string> vpn_location(
    const json::Value& document, std::int64_t location_id);

// From the full locations document (credentials included). No I/O.
[[nodiscard]] std::expected<Ikev2Plan, std::string> ikev2_plan(const json::Value& document,
                                                               std::int64_t location_id);

}  // namespace kivo::vpn
