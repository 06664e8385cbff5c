// Signing in through the system browser: an OAuth authorisation-code flow for native apps with
// PKCE (S256) and a loopback redirect, one attempt at a time, with a cancel command and a
// provider-imposed cool-down.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_lock.h"
#include "browser_login/listener.h"
#include "core/api_error.h"
#include "core/cancel_flag.h"
#include "core/guarded_lock.h"
#include "core/json.h"

namespace kivo::browser_login {

// The cancel flag of the attempt in progress; empty when none runs. Held for a few instructions
// only and never together with another lock.
inline GuardedLock<CancelFlag> PENDING;

// The earliest moment a new attempt may start, set after the provider answered 429. Held for a
// few instructions only; taken under AUTH_LOCK by the exchange (AUTH_LOCK before COOLDOWN), and
// on its own at the start of an attempt.
inline GuardedLock<std::optional<std::chrono::steady_clock::time_point>> COOLDOWN;

inline constexpr std::string_view busy = "Browser sign-in is busy.";

// Empties PENDING when the attempt that claimed it ends, however it ends.
class AttemptGuard {
public:
    AttemptGuard() = default;
    AttemptGuard(const AttemptGuard&) = delete;
    AttemptGuard& operator=(const AttemptGuard&) = delete;
    ~AttemptGuard();
};

// What an attempt works with: the account it signs in, how the browser is opened, and how long
// the listener waits.
struct BrowserLogin {
    auth::AuthContext account;
    // Starts the user's browser on `url` and returns without waiting for it.
    std::function<std::expected<void, std::string>(std::string_view url)> open_browser;
    ListenerLimits limits{};
};

// One whole attempt for "google", "amazon" or "apple": the user record, or why it ended. Blocks
// the calling thread for up to the listener's deadline plus the exchange.
[[nodiscard]] ApiResult<json::Value> start(const BrowserLogin& login, std::string_view provider);

// The provider's authorisation page for this attempt, with the S256 challenge of `code_verifier`.
[[nodiscard]] ApiResult<std::string> authorize_url(std::string_view origin,
                                                   std::string_view provider,
                                                   std::string_view redirect_uri,
                                                   std::string_view state,
                                                   std::string_view code_verifier);

// 43 characters of URL-safe Base64 from 32 random bytes.
[[nodiscard]] std::string random();

// Asks the pending attempt, if any, to end; the attempt itself empties PENDING.
[[nodiscard]] std::expected<void, std::string> auth_browser_cancel();

// Sets COOLDOWN to now plus `seconds`, replacing any instant stored; skipped when it is broken.
void throttle_for(std::uint64_t seconds);

}  // namespace kivo::browser_login
