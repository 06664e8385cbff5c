/*
 * Builds the session worker's WireGuard input for one location. It finds the location's server
 * key, checks python3, loads or creates the device's key and ID, derives the public key, asks the
 * provider for a configuration and validates it. Each step returns its error at once, so later
 * steps never run after a failure.
 */
#include "wireguard/payload.h"

#include <string>

#include "auth/wireguard_configuration.h"
#include "core/secret.h"
#include "core/text.h"
#include "vpn/connection_plan.h"
#include "wireguard/configuration.h"

namespace kivo::wireguard {

namespace {

constexpr std::size_t longest_server_key = 256;

// The provider names the server with this key in the request body: 1 to 256 bytes of UTF-8
// without control characters.
const std::string* server_key(const json::Value& item) {
    auto server = item.find("wireguardServer");
    if (server == item.end() || !server->is_object()) {
        return nullptr;
    }
    auto found = server->find("serverKey");
    if (found == server->end() || !found->is_string()) {
        return nullptr;
    }
    const auto& text = found->get_ref<const std::string&>();
    if (text.empty() || text.size() > longest_server_key) {
        return nullptr;
    }
    // The loop walks the text one UTF-8 scalar at a time and refuses the whole key at the first
    // malformed sequence or control character.
    for (std::size_t position = 0; position < text.size();) {
        const auto decoded = text::decode_at(text, position);
        if (decoded.scalar == text::invalid_scalar || text::is_control(decoded.scalar)) {
            return nullptr;
        }
        position += decoded.length;
    }
    // The pointer points into `item`, so it stays valid only as long as the caller's document
    // does.
    return &text;
}

}  // namespace

ApiResult<json::Value> payload(const WireGuardContext& context, const json::Value& document,
                               std::int64_t location_id) {
    auto item = vpn::vpn_location(document, location_id);
    if (!item) {
        return client_failure(item.error());
    }
    const std::string* server = server_key(**item);
    if (server == nullptr) {
        return client_failure(not_at_this_location);
    }
    if (auto ready = check_dependencies(context); !ready) {
        return std::unexpected(ready.error());
    }
    auto private_key = device_private_key(context);
    if (!private_key) {
        return std::unexpected(private_key.error());
    }
    // From here on every path gives the key's memory back overwritten.
    struct Wiped {
        std::string& secret;
        // The destructor runs on every return below, including the successful one after the answer
        // has taken its own copy of the key; that copy is not wiped here.
        ~Wiped() { wipe(secret); }
    } wiped{*private_key};

    auto device = load_or_create(context);
    if (!device) {
        return std::unexpected(device.error());
    }
    // load_or_create leaves the ID unchecked, so a malformed stored ID is refused here, before the
    // provider is asked.
    if (!device_id(*device)) {
        return client_failure(stored_device_id_invalid);
    }
    auto public_key = derive_public_key(context, *private_key);
    if (!public_key) {
        return std::unexpected(public_key.error());
    }
    auto answer = auth::wireguard_configuration(context.account, *server, *device, *public_key);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    const json::Value none;
    // An answer that is not an object, or that lacks data, hands null to validate_data, which
    // refuses it as invalid.
    auto data = answer->is_object() && answer->contains("data") ? (*answer)["data"] : none;
    auto configuration = validate_data(data);
    if (!configuration) {
        return configuration;
    }
    return json::Value{{"data", std::move(*configuration)},
                       {"private_key", *private_key},
                       {"protocol", "wireguard"}};
}

}  // namespace kivo::wireguard
