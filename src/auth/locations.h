// The provider's locations for the signed-in user: the full document for connecting, a scrubbed
// copy for the page.
#pragma once

#include <string_view>

#include "auth/auth_lock.h"
#include "core/api_error.h"
#include "core/json.h"

namespace kivo::auth {

// The full document, credentials included. Never hand it to the page. Takes AUTH_LOCK.
[[nodiscard]] ApiResult<json::Value> locations(AuthContext context);

// The page's copy: the embedded user normalised (or null), every secret-named member removed.
[[nodiscard]] json::Value public_locations(json::Value document);

// Removes, at every depth, each member whose name marks it as a secret.
void scrub(json::Value& value);

[[nodiscard]] bool is_secret_name(std::string_view name);

}  // namespace kivo::auth
