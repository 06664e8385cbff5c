/*
 * Redeems a browser sign-in code for an app session under AUTH_LOCK. native_exchange posts the
 * grant to token_path and maps any non-200 answer to a fixed message, calling the throttle on 429.
 * A 200 answer is checked by native_token_response. verify_and_store then confirms the token at
 * session_path and stores it as native_session_text. Cancellation is tested before the first
 * request and again just before the write. When verify_and_store fails, the token is revoked at
 * logout_path.
 */
#include "auth/native_exchange.h"

#include <limits>

#include "auth/account.h"
#include "auth/token_store.h"

namespace kivo::auth {

namespace {

constexpr std::string_view token_path = "/api/v1/auth/native/token";
constexpr std::string_view session_path = "/api/v1/auth/native/session";
constexpr std::string_view logout_path = "/api/v1/auth/native/logout";

constexpr std::uint64_t default_cooldown = 60;
constexpr std::uint64_t longest_cooldown = 3600;

constexpr std::string_view cancelled = "Browser sign-in was cancelled.";
constexpr std::string_view invalid_answer = "Invalid native session response.";

// Each status maps to a fixed sentence, and the server's own text is never shown; the error
// carries the HTTP status.
std::unexpected<ApiError> signin_error(std::uint16_t status) {
    std::string_view message;
    switch (status) {
        case 400:
            message =
                "The sign-in code is invalid, expired or already used. Start a new browser "
                "sign-in.";
            break;
        case 404:
            message = "Browser sign-in is not enabled on this server.";
            break;
        case 429:
            message = "Too many sign-in attempts. Please wait before trying again.";
            break;
        default:
            message = "The server could not complete browser sign-in. Start a new sign-in.";
            break;
    }
    return std::unexpected(ApiError{"native_signin", status, std::string(message), {}});
}

std::string token_request(const NativeGrant& grant) {
    // Members sorted by name, which is how json::Value writes them.
    json::Value request = {
        {"client_id", std::string(build::client_id)},        {"code", std::string(grant.code)},
        {"code_verifier", std::string(grant.code_verifier)}, {"grant_type", "authorization_code"},
        {"redirect_uri", std::string(grant.redirect_uri)},
    };
    return json::dump(request);
}

// Checks the new token with the provider and keeps it. Any failure here means a valid token we
// will not use: the caller revokes it.
ApiResult<json::Value> verify_and_store(AuthContext context, HttpClient& http,
                                        const std::string& token, const CancelFlag& cancel) {
    // A transport failure and a failed decode end in the same message.
    auto response = http.get(session_path, token);
    ApiResult<json::Value> session = response
                                         ? decode(*response, token)
                                         : client_failure("Could not verify the new app session.");
    if (!session) {
        return client_failure("Could not verify the new app session.");
    }
    auto record = native_profile(*session, context.api.origin);
    if (!record) {
        return client_failure("Invalid native account response.");
    }
    // Tested after the network calls and before the write, so a cancellation during verification
    // never stores a session. The error makes the caller revoke the token.
    if (is_set(cancel)) {
        return client_failure(cancelled);
    }
    if (auto stored = context.store.set(native_session_text(token)); !stored) {
        return client_failure(stored.error());
    }
    return record;
}

}  // namespace

// Examples: "+120" gives 120, "0" gives 1, "7200" gives 3600, and "+", "1.5", "-5" and "" give 60.
// A digit string too long for 64 bits gives 60 rather than wrapping.
std::uint64_t cooldown_seconds(std::optional<std::string_view> retry_after) {
    if (!retry_after) {
        return default_cooldown;
    }
    std::string_view text = *retry_after;
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return default_cooldown;
    }
    std::uint64_t seconds = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return default_cooldown;
        }
        auto digit = static_cast<std::uint64_t>(c - '0');
        // With max 18446744073709551615 and digit 6, the bound is 1844674407370955160. So seconds
        // 1844674407370955161 is refused before seconds * 10 + digit could wrap.
        if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return default_cooldown;
        }
        seconds = seconds * 10 + digit;
    }
    if (seconds == 0) {
        return 1;
    }
    return std::min(seconds, longest_cooldown);
}

// Checks token_type, then expires_in, then access_token, then the token's form through
// session_token, and last the user through native_profile. It returns the first failure.
ApiResult<std::string> native_token_response(const json::Value& answer, std::string_view origin) {
    auto member = [&](const char* name) -> const json::Value* {
        if (!answer.is_object()) {
            return nullptr;
        }
        auto found = answer.find(name);
        return found == answer.end() ? nullptr : &*found;
    };
    const json::Value* type = member("token_type");
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "Bearer") {
        return client_failure(invalid_answer);
    }
    // A positive integer arrives as unsigned; a float, a sign or a string is something else.
    const json::Value* expires = member("expires_in");
    if (expires == nullptr || !expires->is_number_unsigned() || expires->get<std::uint64_t>() < 1) {
        return client_failure(invalid_answer);
    }
    const json::Value* access = member("access_token");
    if (access == nullptr || !access->is_string()) {
        return client_failure("The server did not provide an app access token.");
    }
    const auto& token = access->get_ref<const std::string&>();
    // session_token would parse such a token as a stored JSON record instead of a bare token.
    if (token.starts_with('{')) {
        return client_failure("Invalid native app token.");
    }
    auto checked = session_token(token);
    if (!checked) {
        return std::unexpected(checked.error());
    }
    const json::Value* user = member("user");
    // The user is wrapped in the {"user": …} shape that verify_and_store passes to native_profile.
    // A missing user goes in as null, and native_profile decides.
    json::Value session = {{"user", user == nullptr ? json::Value(nullptr) : *user}};
    if (auto profile = native_profile(session, origin); !profile) {
        return std::unexpected(profile.error());
    }
    return std::move(checked->token);
}

// A fresh client per call. When none can be made, nothing is sent.
void revoke_native_best_effort(const ApiConfig& api, std::string_view token) {
    auto http = client(api);
    if (http) {
        (void)http->post(logout_path, std::nullopt, token);
    }
}

ApiResult<json::Value> native_exchange(AuthContext context, const NativeGrant& grant,
                                       const CancelFlag& cancel, const Throttle& throttle) {
    auto lock = AUTH_LOCK.lock();
    if (!lock) {
        return client_failure(session_manager_unavailable);
    }
    if (is_set(cancel)) {
        return client_failure(cancelled);
    }
    auto http = client(context.api);
    if (!http) {
        return std::unexpected(http.error());
    }
    auto response = http->post(token_path, token_request(grant), {});
    if (!response) {
        return client_failure(
            "The sign-in exchange could not be completed. Start a new browser sign-in.");
    }
    // Computed for every answer but used only on a 429.
    std::uint64_t cooldown = cooldown_seconds(response->retry_after);
    if (response->status != 200) {
        if (response->status == 429) {
            throttle(cooldown);
        }
        return signin_error(response->status);
    }
    std::optional<json::Value> answer;
    if (response->body) {
        answer = json::parse(*response->body);
    }
    if (!answer) {
        return client_failure("Invalid native session response. Start a new sign-in.");
    }
    auto token = native_token_response(*answer, context.api.origin);
    if (!token) {
        return std::unexpected(token.error());
    }
    // A fresh client for the session check; when none can be made, nothing was validated yet and
    // nothing is revoked.
    auto check = client(context.api);
    if (!check) {
        return std::unexpected(check.error());
    }
    auto record = verify_and_store(context, *check, *token, cancel);
    if (!record) {
        // Any failure from verify_and_store revokes the token, a cancellation included. The
        // revocation's outcome is ignored and the original error is returned.
        revoke_native_best_effort(context.api, *token);
    }
    return record;
}

}  // namespace kivo::auth
