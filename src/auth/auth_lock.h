// The account lock and what every account operation works with.
#pragma once

#include <string_view>
#include <variant>

#include "auth/api_client.h"
#include "core/guarded_lock.h"

namespace kivo::auth {

class TokenStore;

// Serialises every operation that reads or changes the stored session or talks to the provider
// on its behalf, each for its whole run, network and keyring included. Lock order: SESSION before
// AUTH_LOCK; AUTH_LOCK before COOLDOWN and LOGIN_DIAGNOSTICS.
inline GuardedLock<std::monostate> AUTH_LOCK;

inline constexpr std::string_view session_manager_unavailable = "Session manager is unavailable.";

// The provider and the keyring item an account operation uses: the real ones in the program,
// the simulator and a fake store in tests.
struct AuthContext {
    const ApiConfig& api;
    TokenStore& store;
};

}  // namespace kivo::auth
