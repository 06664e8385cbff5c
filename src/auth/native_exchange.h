// Turning a browser sign-in's authorisation code into a stored app session.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_lock.h"
#include "core/api_error.h"
#include "core/cancel_flag.h"
#include "core/json.h"

namespace kivo::auth {

// What the browser brought back, and the values of the attempt that asked for it.
struct NativeGrant {
    std::string_view code;
    std::string_view redirect_uri;
    std::string_view code_verifier;
};

// Sets the browser sign-in cool-down to now plus the given seconds. The exchange calls it while
// holding AUTH_LOCK.
using Throttle = std::function<void(std::uint64_t seconds)>;

// The cool-down a token answer asks for: its Retry-After value as whole seconds from 1 to 3600,
// or 60 when there is none or it is anything but a plain unsigned decimal number.
[[nodiscard]] std::uint64_t cooldown_seconds(std::optional<std::string_view> retry_after);

// Redeems the code at the token endpoint, checks the new token against the session endpoint,
// stores the session and returns the user record. A token that was validated but is not kept is
// revoked again. Takes AUTH_LOCK; a 429 answer calls `throttle` with its cool-down.
[[nodiscard]] ApiResult<json::Value> native_exchange(AuthContext context, const NativeGrant& grant,
                                                     const CancelFlag& cancel,
                                                     const Throttle& throttle);

// The app token of a 200 token answer, after checking the answer and its "user".
[[nodiscard]] ApiResult<std::string> native_token_response(const json::Value& answer,
                                                           std::string_view origin);

// Asks the provider to revoke `token`; whatever happens is ignored.
void revoke_native_best_effort(const ApiConfig& api, std::string_view token);

}  // namespace kivo::auth
