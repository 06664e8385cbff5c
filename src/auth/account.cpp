/*
 * Shapes the provider's user data into the record the page sees, and reads that record for the
 * stored session. restore and account both run load, which holds AUTH_LOCK across the store read
 * and the provider request. They differ only at the end: when the session is absent, unusable or
 * rejected with a 401, restore answers null and account answers an error. A browser session goes
 * through the native session endpoint and native_profile; any other session goes through /api/user
 * and normalize_user.
 */
#include "auth/account.h"

#include "auth/token_store.h"
#include "core/text.h"

namespace kivo::auth {

namespace {

struct Member {
    const char* name;
    const char* fallback;  // nullptr: looked up under `name` only
};

// Members are copied in this order. When both spellings are present, the camel-case value wins and
// the snake-case one is dropped.
constexpr Member user_members[] = {
    {"id", nullptr},
    {"publicId", "public_id"},
    {"vpnId", "vpn_id"},
    {"name", nullptr},
    {"email", nullptr},
    {"lang", nullptr},
    {"paidStatus", "paid_status"},
    {"createdAt", "created_at"},
    {"accessToken", nullptr},
    {"apiOrigin", nullptr},
};

enum class Mode { restore, account };

ApiResult<json::Value> load(AuthContext context, Mode mode) {
    auto lock = AUTH_LOCK.lock();
    if (!lock) {
        return std::unexpected(ApiError::client(std::string(session_manager_unavailable)));
    }
    auto stored = context.store.get();
    if (!stored) {
        return std::unexpected(ApiError::client(stored.error()));
    }
    if (!*stored) {
        if (mode == Mode::restore) {
            return json::Value(nullptr);
        }
        return std::unexpected(session_expired());
    }
    auto session = session_token(**stored);
    if (!session) {
        // The unusable item stays; the next sign-in overwrites it.
        if (mode == Mode::restore) {
            return json::Value(nullptr);
        }
        return std::unexpected(session.error());
    }

    const std::string& origin = context.api.origin;
    ApiResult<json::Value> record;
    if (session->native) {
        auto body = authorized_get_at(context.api, context.store, "/api/v1/auth/native/session");
        record = body ? native_profile(*body, origin) : std::unexpected(body.error());
    } else {
        auto body = authorized_get_at(context.api, context.store, "/api/user");
        record = body ? normalize_user(std::move(*body)) : std::unexpected(body.error());
        // Only restore adds these two members, overwriting any value the server sent under the
        // same names.
        if (record && mode == Mode::restore) {
            (*record)["accessToken"] = session->token;
            (*record)["apiOrigin"] = origin;
        }
    }
    // authorized_get_at has already removed the stored session on a 401, so restore reports that
    // nobody is signed in. Other failures, such as an unreachable server, still reach the caller.
    if (!record && mode == Mode::restore && record.error().status == 401) {
        return json::Value(nullptr);
    }
    return record;
}

}  // namespace

ApiResult<json::Value> normalize_user(json::Value user) {
    if (!user.is_object()) {
        return std::unexpected(ApiError::client("Invalid account response."));
    }
    json::Value record = json::Value::object();
    for (const auto& member : user_members) {
        auto found = user.find(member.name);
        if (found == user.end() && member.fallback != nullptr) {
            found = user.find(member.fallback);
        }
        if (found != user.end()) {
            record[member.name] = std::move(*found);
        }
    }
    // Checked after copying, so "public_id" counts when "publicId" is absent. Blankness is tested
    // on a trimmed view, but the value is stored untrimmed: " ab " stays " ab ", while "  " fails.
    auto public_id = record.find("publicId");
    if (public_id == record.end() || !public_id->is_string() ||
        text::trim_white_space(public_id->get_ref<const std::string&>()).empty()) {
        return std::unexpected(
            ApiError::client("The server did not provide a public customer ID."));
    }
    // A present, non-null vpnId of any type is kept; a missing or null one becomes 1.
    if (auto vpn_id = record.find("vpnId"); vpn_id == record.end() || vpn_id->is_null()) {
        record["vpnId"] = 1;
    }
    return record;
}

// A session that is not an object, or that has no "user", leaves user null, which normalize_user
// rejects. The id and accessToken members are then removed, and entitlement and expires_at are
// copied only when present.
ApiResult<json::Value> native_profile(const json::Value& session, std::string_view origin) {
    json::Value user;
    if (session.is_object()) {
        if (auto found = session.find("user"); found != session.end()) {
            user = *found;
        }
    }
    auto record = normalize_user(std::move(user));
    if (!record) {
        return record;
    }
    record->erase("id");
    record->erase("accessToken");
    (*record)["apiOrigin"] = std::string(origin);
    (*record)["sessionType"] = "native";
    if (session.is_object()) {
        if (auto found = session.find("entitlement"); found != session.end()) {
            (*record)["entitlement"] = *found;
        }
        if (auto found = session.find("expires_at"); found != session.end()) {
            (*record)["expiresAt"] = *found;
        }
    }
    return record;
}

ApiResult<json::Value> restore(AuthContext context) {
    return load(context, Mode::restore);
}

ApiResult<json::Value> account(AuthContext context) {
    return load(context, Mode::account);
}

}  // namespace kivo::auth
