/*
 * Builds the sign-in capabilities record from compile-time build constants, with members written
 * in the order they are assigned.
 */
#include "auth/capabilities.h"

#include "core/json.h"
#include "kivo/build_config.h"

namespace kivo::auth {

std::string capabilities_json() {
    json::OrderedValue record;
    record["clientId"] = std::string(build::client_id);
    record["origin"] = std::string(build::web_origin);
    record["socialLogin"] = true;
    return json::dump(record);
}

}  // namespace kivo::auth
