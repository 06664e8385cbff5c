// What this build offers for sign-in, and against which provider.
#pragma once

#include <string>

namespace kivo::auth {

// {"clientId":…,"origin":…,"socialLogin":true}, members in that order. Reads nothing.
[[nodiscard]] std::string capabilities_json();

}  // namespace kivo::auth
