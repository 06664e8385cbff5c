// The device's WireGuard key pair and ID: both kept only in the Secret Service keyring, the
// public key derived anew for every connection by a short Python program.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "auth/auth_lock.h"
#include "auth/token_store.h"
#include "core/api_error.h"
#include "vpn/session.h"

namespace kivo::wireguard {

inline constexpr std::string_view private_key_account = "wireguard-private-key";
inline constexpr std::string_view device_id_account = "wireguard-device-id";

inline constexpr std::string_view dependencies_unavailable =
    "WireGuard system dependencies are unavailable.";
inline constexpr std::string_view dependencies_missing =
    "WireGuard requires Python cryptography and NetworkManager introspection support.";
inline constexpr std::string_view keyring_unavailable =
    "Ubuntu keyring is unavailable for WireGuard.";
inline constexpr std::string_view keyring_locked =
    "Unlock the Ubuntu keyring to use WireGuard. No plaintext fallback is available.";
inline constexpr std::string_view keyring_not_saved =
    "Could not save WireGuard keys in the Ubuntu keyring.";
inline constexpr std::string_view stored_key_invalid =
    "The saved WireGuard key is invalid. No key has been replaced.";
inline constexpr std::string_view stored_device_id_invalid =
    "The saved WireGuard device ID is invalid.";
inline constexpr std::string_view derivation_failed = "WireGuard public key derivation failed.";
inline constexpr std::string_view key_input_unavailable = "WireGuard key input unavailable.";
inline constexpr std::string_view key_input_failed = "WireGuard key input failed.";
inline constexpr std::string_view derivation_wait_failed = "WireGuard key derivation failed.";

// What provisioning works with: python3 and the fixed PATH of the VPN code, the two keyring items,
// and the provider with the stored session. The program uses the installed tools, the real
// keyring and the compiled-in provider; tests point each at their own.
struct WireGuardContext {
    const vpn::Platform& platform;
    auth::TokenStore& private_key;
    auth::TokenStore& device_id;
    auth::AuthContext account;
    // Connect holds SESSION while these programs run: a Python that hangs must not keep every VPN
    // command and sign-out waiting for ever.
    std::chrono::milliseconds python_limit{15'000};
};

// Standard Base64 with canonical padding of 32 bytes that are not all zero, written exactly as
// the bytes encode (no stray bits in the last character).
[[nodiscard]] bool key(std::string_view text);

// 36 bytes, each a hexadecimal digit of either case or a hyphen, hyphens anywhere.
[[nodiscard]] bool device_id(std::string_view text);

// Whether python3 can import what the session worker needs for WireGuard.
[[nodiscard]] ApiResult<void> check_dependencies(const WireGuardContext& context);

// The stored private key, or a new one stored now when there is none. A stored key that breaks
// the key rule is reported and never replaced.
[[nodiscard]] ApiResult<std::string> device_private_key(const WireGuardContext& context);

// The stored device ID, or a new one stored now when there is none. The caller applies the
// device ID rule.
[[nodiscard]] ApiResult<std::string> load_or_create(const WireGuardContext& context);

// The public key of `private_key`, which reaches python3 only on its standard input.
[[nodiscard]] ApiResult<std::string> derive_public_key(const WireGuardContext& context,
                                                       std::string_view private_key);

}  // namespace kivo::wireguard
