/*
 * Finds one location in the full locations document and turns it into an IKEv2 plan. vpn_location
 * requires "completed" to be true, picks the first object in "vpns" whose id matches, and accepts
 * it only with groupId 1, 2 or 4. ikev2_plan then takes credentials from the item itself for group
 * 1, or from the document's "user" object for groups 2 and 4. Missing identities fall back to the
 * build's ike_domain. Any field that would break the worker's settings text or the password line
 * turns the plan into a fixed error sentence.
 */
#include "vpn/connection_plan.h"

#include "core/text.h"
#include "kivo/build_config.h"

namespace kivo::vpn {

namespace {

// Limit in bytes, not characters, for every settings value and the password.
constexpr std::size_t longest = 512;

// Large positive numbers arrive as unsigned; fractions and exponents as floats, which never match.
bool integer_equals(const json::Value& value, std::int64_t wanted) {
    if (value.is_number_unsigned()) {
        // The sign check matters: without it, wanted -1 would be cast to 2^64-1 and could match a
        // huge unsigned id.
        return wanted >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(wanted);
    }
    return value.is_number_integer() && value.get<std::int64_t>() == wanted;
}

std::string text_member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) {
        return {};
    }
    auto found = object.find(key);
    // A non-object, a missing key and a non-string value all give the empty string, which callers
    // treat as absent.
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string identity(const json::Value& item, std::string_view key) {
    auto given = text_member(item, key);
    // An empty given value counts as absent, just like a missing one.
    return given.empty() ? std::string(build::ike_domain) : given;
}

// The worker joins these into "key=value,…" text: a comma or backslash would start another
// setting, a control character would end the line.
bool fits_settings(std::string_view value, std::size_t shortest) {
    if (value.size() < shortest || value.size() > longest) {
        return false;
    }
    for (std::size_t position = 0; position < value.size();) {
        auto decoded = text::decode_at(value, position);
        if (text::is_control(decoded.scalar) || decoded.scalar == U',' || decoded.scalar == U'\\') {
            return false;
        }
        position += decoded.length;
    }
    return true;
}

// The password travels as one "vpn.secrets.password:…" line.
bool fits_secret_line(std::string_view password) {
    // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
    // stop at the NUL and be empty.
    return !password.empty() && password.size() <= longest &&
           password.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

}  // namespace

std::expected<const json::Value*, std::string> vpn_location(const json::Value& document,
                                                            std::int64_t location_id) {
    auto fail = [](std::string_view message) { return std::unexpected(std::string(message)); };
    // Only the boolean true passes; a missing "completed", false, or a string "true" all fail.
    if (!document.is_object() || !document.contains("completed") || document["completed"] != true) {
        return fail(data_incomplete);
    }
    auto vpns = document.find("vpns");
    if (vpns == document.end() || !vpns->is_array() || vpns->empty()) {
        return fail(location_unavailable);
    }
    const json::Value* item = nullptr;
    // The first matching id wins; later items with the same id are never looked at.
    for (const auto& candidate : *vpns) {
        auto id = candidate.is_object() ? candidate.find("id") : candidate.end();
        if (candidate.is_object() && id != candidate.end() && integer_equals(*id, location_id)) {
            item = &candidate;
            break;
        }
    }
    if (item == nullptr) {
        return fail(location_unavailable);
    }
    auto group = item->find("groupId");
    if (group == item->end() ||
        !(integer_equals(*group, 1) || integer_equals(*group, 2) || integer_equals(*group, 4))) {
        return fail(not_a_server);
    }
    return item;
}

std::expected<Ikev2Plan, std::string> ikev2_plan(const json::Value& document,
                                                 std::int64_t location_id) {
    auto fail = [](std::string_view message) { return std::unexpected(std::string(message)); };
    auto found = vpn_location(document, location_id);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    const json::Value* item = *found;
    // Present and valid here, since vpn_location already checked groupId on this same item.
    auto group = item->find("groupId");

    Ikev2Plan plan;
    if (integer_equals(*group, 1)) {
        plan.username = text_member(*item, "username");
        plan.password = text_member(*item, "password");
    } else {
        auto user = document.find("user");
        // Without a "user" member, text_member sees a null and returns empty. The empty username
        // then fails fits_settings with minimum 1, so the answer is settings_invalid, not
        // credentials_invalid.
        const json::Value none;
        const json::Value& account = user != document.end() ? *user : none;
        plan.username = text_member(account, "email");
        plan.password = text_member(account, "passwordText");
    }
    plan.server = text_member(*item, "server");
    plan.local_id = identity(*item, "localId");
    plan.remote_id = identity(*item, "remoteId");
    plan.location_id = location_id;

    // Identities may be empty (minimum 0); server and username need at least one byte. Settings
    // are checked before the password, so a plan bad in both reports settings_invalid.
    if (!fits_settings(plan.server, 1) || !fits_settings(plan.username, 1) ||
        !fits_settings(plan.local_id, 0) || !fits_settings(plan.remote_id, 0)) {
        return fail(settings_invalid);
    }
    if (!fits_secret_line(plan.password)) {
        return fail(credentials_invalid);
    }
    return plan;
}

}  // namespace kivo::vpn
