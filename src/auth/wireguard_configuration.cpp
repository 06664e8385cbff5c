/*
 * Fetches this device's WireGuard configuration for one server. wireguard_configuration holds
 * AUTH_LOCK while it reads the bearer token from the store, sends a JSON body through
 * request_configuration and, on a 401, removes the stored item. request_configuration turns a
 * failed post into the configuration_unreachable client error, and an answer whose "completed" is
 * false into an error; any other decoded document is returned as it is.
 */
#include "auth/wireguard_configuration.h"

#include <string>

#include "auth/token_store.h"

namespace kivo::auth {

namespace {

ApiResult<json::Value> request_configuration(AuthContext context, std::string_view token,
                                             const std::string& body) {
    auto http = client(context.api);
    if (!http) {
        return std::unexpected(http.error());
    }
    auto response = http->post(wireguard_configuration_path, body, token);
    if (!response) {
        return std::unexpected(ApiError::client(std::string(configuration_unreachable)));
    }
    auto document = decode(*response, token);
    if (!document) {
        return document;
    }
    // A document that is not an object skips the lookup and passes through unchanged.
    auto completed = document->is_object() ? document->find("completed") : document->end();
    // Only an explicit false fails; a missing "completed" passes.
    if (completed != document->end() && *completed == false) {
        return std::unexpected(failure(200, *document, {token}));
    }
    return document;
}

}  // namespace

ApiResult<json::Value> wireguard_configuration(AuthContext context, std::string_view server,
                                               std::string_view device_uuid,
                                               std::string_view public_key) {
    // The lock spans the token read, the request and the removal, so no other sequence can change
    // the item between them.
    auto lock = AUTH_LOCK.lock();
    if (!lock) {
        return std::unexpected(ApiError::client(std::string(session_manager_unavailable)));
    }
    auto token = stored_token(context.store);
    if (!token) {
        return std::unexpected(token.error());
    }
    const json::Value body = {{"device_uuid", device_uuid},
                              {"platform", "linux"},
                              {"public_key", public_key},
                              {"server", server},
                              {"supports_ipv6", true}};
    auto document = request_configuration(context, *token, json::dump(body));
    // Local read or token failures have already returned above, leaving the item untouched; here
    // only a 401 status removes it.
    if (!document && document.error().status == 401) {
        // The provider no longer knows this session. Whether the removal worked changes nothing
        // for the answer: the next request finds out again.
        (void)context.store.remove();
    }
    return document;
}

}  // namespace kivo::auth
