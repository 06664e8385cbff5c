/*
 * Fetches the provider's location document under AUTH_LOCK and derives the page's copy from it.
 * locations returns the full body only when its "completed" member is the boolean true.
 * public_locations replaces the embedded user with its normalised record, or null, and then scrub
 * walks every object and array, dropping members whose names is_secret_name flags. The name test
 * ignores hyphens, underscores and ASCII case.
 */
#include "auth/locations.h"

#include "auth/account.h"
#include "core/secret.h"

namespace kivo::auth {

// Example: "Access-Token" normalises to "accesstoken", which ends with "token", so it is secret.
// "tokenCount" is not, because for "token" only the ending counts.
bool is_secret_name(std::string_view name) {
    std::string normalized;
    normalized.reserve(name.size());
    for (char c : name) {
        if (c == '-' || c == '_') {
            continue;
        }
        normalized.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    const std::string_view n = normalized;
    return n.find("password") != std::string_view::npos || n.ends_with("token") ||
           n.ends_with("secret") || n.ends_with("authorizationcode") || n.ends_with("privatekey") ||
           n == "psk" || n == "username" || n == "presharedkey";
}

void scrub(json::Value& value) {
    if (value.is_object()) {
        // erase returns the following iterator, so the loop advances by hand only when nothing was
        // erased. The second loop then recurses only into the members that remain.
        for (auto it = value.begin(); it != value.end();) {
            if (is_secret_name(it.key())) {
                // The page never sees these; nor does freed memory keep them.
                wipe_strings(it.value());
                it = value.erase(it);
            } else {
                it = std::next(it);
            }
        }
        for (auto& member : value) {
            scrub(member);
        }
    } else if (value.is_array()) {
        for (auto& element : value) {
            scrub(element);
        }
    }
}

json::Value public_locations(json::Value document) {
    if (document.is_object()) {
        if (auto user = document.find("user"); user != document.end()) {
            auto record = normalize_user(*user);
            wipe_strings(*user);
            *user = record ? std::move(*record) : json::Value(nullptr);
        }
    }
    scrub(document);
    return document;
}

ApiResult<json::Value> locations(AuthContext context) {
    auto lock = AUTH_LOCK.lock();
    if (!lock) {
        return std::unexpected(ApiError::client(std::string(session_manager_unavailable)));
    }
    auto body = authorized_get_at(context.api, context.store, "/api/v1/vpn/groupbyuserid");
    if (!body) {
        return body;
    }
    auto completed = body->is_object() ? body->find("completed") : body->end();
    if (completed != body->end() && completed->is_boolean() && completed->get<bool>()) {
        return body;
    }
    return std::unexpected(failure(200, *body, {}));
}

}  // namespace kivo::auth
