/*
 * Signs out under AUTH_LOCK. It reads the stored session and revokes it at the provider only when
 * it is a native session. The stored item is removed only when every earlier step succeeded.
 */
#include "auth/logout.h"

#include "auth/token_store.h"

namespace kivo::auth {

ApiResult<void> logout(AuthContext context) {
    auto fail = [](std::string_view message) {
        return std::unexpected(ApiError::client(std::string(message)));
    };
    auto lock = AUTH_LOCK.lock();
    if (!lock) {
        return fail(session_manager_unavailable);
    }
    auto stored = context.store.get();
    if (!stored) {
        return fail(stored.error());
    }
    // An empty store skips revocation but still goes on to remove.
    if (*stored) {
        // A password session is only forgotten here; an unusable text has nothing to revoke.
        auto session = session_token(**stored);
        if (session && session->native) {
            auto http = client(context.api);
            if (!http) {
                return std::unexpected(http.error());
            }
            auto response = http->post("/api/v1/auth/native/logout", std::nullopt, session->token);
            if (!response) {
                return fail("Could not revoke the app session. Please retry sign-out when online.");
            }
            // A 401 is taken as done, since the provider no longer accepts the token.
            if (response->status != 204 && response->status != 401) {
                return fail("The server could not confirm sign-out. Please try again.");
            }
        }
    }
    if (auto removed = context.store.remove(); !removed) {
        return fail(removed.error());
    }
    return {};
}

}  // namespace kivo::auth
