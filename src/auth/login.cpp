/*
 * Signs a user in with e-mail and password under AUTH_LOCK and keeps a secret-free summary of the
 * attempt. login checks the input, posts the credentials to token_path, decodes the reply and
 * hands it to commit_login. commit_login demands completed == true and a usable bearer token
 * before storing the token and returning the normalised user record. login_diagnostics overwrites
 * LOGIN_DIAGNOSTICS up to three times per attempt, so the record shows how far the attempt got.
 */
#include "auth/login.h"

#include "auth/account.h"
#include "auth/token_store.h"
#include "core/secret.h"
#include "core/text.h"

namespace kivo::auth {

namespace {

constexpr std::string_view token_path = "/api/v1/user/token";

// LOGIN_DIAGNOSTICS: the last attempt's record. Its lock is a leaf: taken under AUTH_LOCK, never
// the other way round, and held for a few instructions only.
GuardedLock<std::optional<std::string>> LOGIN_DIAGNOSTICS;

std::string bearer_of(const json::Value& body) {
    if (body.is_object()) {
        auto user = body.find("user");
        if (user != body.end() && user->is_object()) {
            auto token = user->find("accessToken");
            if (token != user->end() && token->is_string()) {
                return token->get<std::string>();
            }
        }
    }
    return {};
}

// Only the emptiness test uses the trimmed e-mail. The 254-byte limit counts any surrounding white
// space. The password is taken as is, from 1 to 1024 bytes.
bool valid_input(std::string_view email, std::string_view password) {
    return !text::trim_white_space(email).empty() && email.size() <= 254 && !password.empty() &&
           password.size() <= 1024;
}

// Runs the main message and every per-field message through clean with the password.
ApiError cleaned(ApiError error, std::string_view password) {
    error.message = clean(error.message, {password});
    for (auto& [field, messages] : error.errors) {
        for (auto& message : messages) {
            message = clean(message, {password});
        }
    }
    return error;
}

}  // namespace

void login_diagnostics(std::optional<std::uint16_t> status, const json::Value* body) {
    json::OrderedValue record;
    // Only whether a token exists is kept. "completed" is kept only when it is a boolean and is
    // null otherwise, so no server text enters the record.
    record["accessTokenPresent"] = body != nullptr && !bearer_of(*body).empty();
    json::Value completed;
    if (body != nullptr && body->is_object()) {
        if (auto found = body->find("completed"); found != body->end() && found->is_boolean()) {
            completed = *found;
        }
    }
    record["completed"] = completed;
    record["endpoint"] = std::string(token_path);
    record["httpStatus"] = status ? json::OrderedValue(*status) : json::OrderedValue(nullptr);
    std::string text = json::dump(record);
    // The text is built before the lock is taken, so the lock is held only for the move. If the
    // lock cannot be had, the previous record stays.
    if (auto slot = LOGIN_DIAGNOSTICS.lock()) {
        **slot = std::move(text);
    }
}

std::string last_login_diagnostics() {
    auto slot = LOGIN_DIAGNOSTICS.lock();
    if (!slot || !**slot) {
        return "null";
    }
    return ***slot;
}

ApiResult<json::Value> commit_login(AuthContext context, const json::Value& body) {
    const std::string token = bearer_of(body);
    auto completed = body.is_object() ? body.find("completed") : body.end();
    if (completed == body.end() || !completed->is_boolean() || !completed->get<bool>()) {
        return std::unexpected(failure(200, body, {token}));
    }
    // Refuses blank tokens, tokens containing a line break, tokens usable_token rejects, and
    // tokens starting with '{'. session_token would parse such a token as a stored JSON record
    // rather than a bare token.
    if (text::trim_white_space(token).empty() || token.find_first_of("\r\n") != std::string::npos ||
        !usable_token(token) || token.front() == '{') {
        // A token the store would not give back would sign the user in only until their next
        // request; refuse it here instead.
        return std::unexpected(
            ApiError::client("The server did not provide a valid access token."));
    }
    auto record = normalize_user(body.at("user"));
    if (!record) {
        return record;
    }
    (*record)["apiOrigin"] = context.api.origin;
    // The token is stored only after the user record has normalised, so a reply with a bad user
    // leaves the stored session as it was.
    if (auto stored = context.store.set(token); !stored) {
        return std::unexpected(ApiError::client(stored.error()));
    }
    return record;
}

ApiResult<json::Value> login(AuthContext context, std::string_view email,
                             std::string_view password) {
    auto lock = AUTH_LOCK.lock();
    if (!lock) {
        return std::unexpected(ApiError::client(std::string(session_manager_unavailable)));
    }
    // Cleared first, so an attempt rejected for its input leaves a record with no status rather
    // than the previous attempt's.
    login_diagnostics(std::nullopt, nullptr);
    if (!valid_input(email, password)) {
        return std::unexpected(ApiError::client("Please enter your email and password."));
    }
    auto http = client(context.api);
    if (!http) {
        return std::unexpected(http.error());
    }
    json::OrderedValue request;
    request["email"] = std::string(text::trim_white_space(email));
    request["password"] = std::string(password);
    std::optional<std::string> sent = json::dump(request);
    // The request's password copy is wiped as soon as it is serialised, and the serialised body
    // right after the post, whatever the post returned.
    wipe(request["password"].get_ref<std::string&>());
    auto response = http->post(token_path, sent, {});
    wipe(*sent);
    if (!response) {
        return std::unexpected(ApiError::client(std::string(not_reachable_message)));
    }
    login_diagnostics(response->status, nullptr);
    auto body = decode(*response, password);
    if (!body) {
        return std::unexpected(body.error());
    }
    login_diagnostics(response->status, &*body);
    auto record = commit_login(context, *body);
    if (!record) {
        return std::unexpected(cleaned(std::move(record.error()), password));
    }
    return record;
}

}  // namespace kivo::auth
