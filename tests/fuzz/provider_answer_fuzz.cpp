// Arbitrary bytes as a provider answer's body, through everything that reads one: decoding, the
// user record, the browser session record, the token answer, the page's copy of the locations
// document and the IKEv2 plan.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/account.h"
#include "auth/api_client.h"
#include "auth/locations.h"
#include "auth/native_exchange.h"
#include "vpn/connection_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kivo;
    const std::string body(reinterpret_cast<const char*>(data), size);
    // A refusal reads the body too, for its message and field errors.
    (void)auth::decode({422, body, std::nullopt}, "secret");
    auto decoded = auth::decode({200, body, std::nullopt}, "secret");
    if (!decoded) {
        return 0;
    }
    const json::Value& value = *decoded;
    (void)auth::normalize_user(value);
    (void)auth::native_profile(value, "https://vpn-kivo.example");
    (void)auth::native_token_response(value, "https://vpn-kivo.example");
    for (std::int64_t id : {1, 4, 90, -1}) {
        (void)vpn::ikev2_plan(value, id);
    }
    (void)json::dump(auth::public_locations(value));
    return 0;
}
