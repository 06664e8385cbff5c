// Signing in with e-mail and password, and the record of the last attempt.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "auth/auth_lock.h"
#include "core/api_error.h"
#include "core/json.h"

namespace kivo::auth {

// Asks the provider for a token, stores it and returns the user record. Takes AUTH_LOCK.
[[nodiscard]] ApiResult<json::Value> login(AuthContext context, std::string_view email,
                                           std::string_view password);

// Checks a sign-in response, stores its token and returns the user record.
[[nodiscard]] ApiResult<json::Value> commit_login(AuthContext context, const json::Value& body);

// Replaces the record of the last attempt. `status` nothing: no response yet.
void login_diagnostics(std::optional<std::uint16_t> status, const json::Value* body);

// The last attempt's record ({"accessTokenPresent","completed","endpoint","httpStatus"}, in that
// order) as JSON text, or "null" before the first attempt. Never holds a secret or server text.
[[nodiscard]] std::string last_login_diagnostics();

}  // namespace kivo::auth
