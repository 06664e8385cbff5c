// Forgetting the signed-in session.
#pragma once

#include "auth/auth_lock.h"
#include "core/api_error.h"

namespace kivo::auth {

// The account's part of signing out: revokes a browser session's token at the provider, then
// removes the stored session. Whatever fails leaves the session stored and says why. The caller
// has already cancelled a pending browser sign-in and taken the VPN down. Takes AUTH_LOCK.
[[nodiscard]] ApiResult<void> logout(AuthContext context);

}  // namespace kivo::auth
