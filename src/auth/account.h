// The user record the page sees, and restoring it from the stored session.
#pragma once

#include "auth/auth_lock.h"
#include "core/api_error.h"
#include "core/json.h"

namespace kivo::auth {

// Copies only the members the page may see (each under its camel-case name, looked up under the
// snake-case one when absent). Needs a non-blank string "publicId"; "vpnId" defaults to 1.
[[nodiscard]] ApiResult<json::Value> normalize_user(json::Value user);

// The record of a browser session from the provider's session response.
[[nodiscard]] ApiResult<json::Value> native_profile(const json::Value& session,
                                                    std::string_view origin);

// The signed-in user, or null when nobody is signed in (a 401 signs out). Takes AUTH_LOCK.
[[nodiscard]] ApiResult<json::Value> restore(AuthContext context);

// Like restore, but a missing or rejected session is an error. Takes AUTH_LOCK.
[[nodiscard]] ApiResult<json::Value> account(AuthContext context);

}  // namespace kivo::auth
