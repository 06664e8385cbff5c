/*
 * Checks a WireGuard configuration object from the provider member by member and rebuilds it from
 * the checked values. The text checks are layered: family_of asks inet_pton for the address
 * family, prefix_family adds a bounded length after the slash, and endpoint applies a character
 * and port rule of its own. validate_data runs the member checks in a fixed order and stops at the
 * first failure with the single configuration_invalid error. On success it returns a new object
 * holding only the seven accepted members, with dns made an array and the keepalive defaulted.
 */
#include "wireguard/configuration.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "wireguard/device.h"

namespace kivo::wireguard {

namespace {

// Upper bounds on list sizes, host length and keepalive seconds; a list longer than its bound is
// refused rather than cut short.
constexpr std::size_t most_addresses = 16;
constexpr std::size_t most_allowed = 128;
constexpr std::size_t most_dns = 16;
constexpr std::size_t longest_host = 253;
constexpr std::uint64_t default_keepalive = 25;
constexpr std::uint64_t longest_keepalive = 65535;

enum class Family { none, ipv4, ipv6 };

Family family_of(std::string_view text) {
    // inet_pton reads a C string: an embedded NUL would hide the rest of the text.
    if (text.empty() || text.find('\0') != std::string_view::npos) {
        return Family::none;
    }
    // The copy gives inet_pton the terminating NUL it needs; both calls write into the same
    // 16-byte buffer, which is large enough for an IPv6 address, and only their return values are
    // used.
    const std::string copy(text);
    std::array<unsigned char, 16> bytes{};
    // glibc's reader takes exactly four decimal parts without leading zeros for IPv4, and for IPv6
    // only the colon-hexadecimal forms, with an optional dotted IPv4 tail under the same rule.
    if (inet_pton(AF_INET, copy.c_str(), bytes.data()) == 1) {
        return Family::ipv4;
    }
    if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1) {
        return Family::ipv6;
    }
    return Family::none;
}

// Decimal digits with an optional leading "+", read without overflow: nothing when malformed or
// above `most`.
std::optional<std::uint64_t> bounded_number(std::string_view text, std::uint64_t most) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // Checking after each digit stops the loop as soon as the value passes the bound: with
        // most 32, "+032" reads 0, 3, 32 and passes (leading zeros are accepted), while "33" is
        // refused at 33.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > most) {
            return std::nullopt;
        }
    }
    return value;
}

Family prefix_family(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        return Family::none;
    }
    const Family family = family_of(text.substr(0, slash));
    if (family == Family::none ||
        !bounded_number(text.substr(slash + 1), family == Family::ipv4 ? 32 : 128)) {
        return Family::none;
    }
    return family;
}

bool host_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':';
}

// A missing member fails here just as a wrong one does, and validate_data later relies on this to
// look both lists up.
bool prefix_list(const json::Value& data, std::string_view name, std::size_t most) {
    auto list = data.find(name);
    if (list == data.end() || !list->is_array() || list->empty() || list->size() > most) {
        return false;
    }
    return std::all_of(list->begin(), list->end(), [](const json::Value& entry) {
        return entry.is_string() && prefix(entry.get_ref<const std::string&>());
    });
}

std::optional<json::Value> dns_servers(const json::Value& data) {
    auto given = data.find("dns");
    json::Value servers = json::Value::array();
    // A missing or null dns member yields an empty list; a single string becomes a one-entry list;
    // each server must be a plain address, without a prefix length.
    if (given == data.end() || given->is_null()) {
        return servers;
    }
    if (given->is_string()) {
        servers.push_back(*given);
    } else if (given->is_array() && given->size() <= most_dns) {
        servers = *given;
    } else {
        return std::nullopt;
    }
    for (const auto& server : servers) {
        if (!server.is_string() || !address(server.get_ref<const std::string&>())) {
            return std::nullopt;
        }
    }
    return servers;
}

std::optional<std::string> chosen_endpoint(const json::Value& data) {
    auto single = data.find("endpoint");
    // A non-empty endpoint string wins. Otherwise the first string in endpoints is taken, empty or
    // not, and non-string entries are skipped; only the chosen text is checked afterwards.
    if (single != data.end() && single->is_string() &&
        !single->get_ref<const std::string&>().empty()) {
        return single->get<std::string>();
    }
    auto list = data.find("endpoints");
    if (list != data.end() && list->is_array()) {
        for (const auto& entry : *list) {
            if (entry.is_string()) {
                return entry.get<std::string>();
            }
        }
    }
    return std::nullopt;
}

// A non-negative integer up to the limit is taken, a larger one is refused, anything else (a
// negative number, a fraction, text, nothing) means the default.
std::optional<std::uint64_t> keepalive(const json::Value& data) {
    auto given = data.find("persistentKeepalive");
    if (given == data.end()) {
        return default_keepalive;
    }
    // Unsigned and non-negative signed integers are handled separately because the JSON value may
    // hold either kind; 70000 is refused, while -5 or 2.5 falls back to the default.
    if (given->is_number_unsigned()) {
        const auto value = given->get<std::uint64_t>();
        return value <= longest_keepalive ? std::optional(value) : std::nullopt;
    }
    if (given->is_number_integer() && given->get<std::int64_t>() >= 0) {
        const auto value = static_cast<std::uint64_t>(given->get<std::int64_t>());
        return value <= longest_keepalive ? std::optional(value) : std::nullopt;
    }
    return default_keepalive;
}

}  // namespace

bool address(std::string_view text) {
    return family_of(text) != Family::none;
}

bool prefix(std::string_view text) {
    return prefix_family(text) != Family::none;
}

// Splitting at the last colon lets an IPv6 host through with or without brackets:
// "[fd00::1]:51820" and "fd00::1:51820" both give host fd00::1 and port 51820. The host is
// screened only by its characters and length, not parsed as an address or name, and port 0 is
// refused below.
bool endpoint(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    std::string_view host = text.substr(0, colon);
    while (host.starts_with('[')) {
        host.remove_prefix(1);
    }
    while (host.ends_with(']')) {
        host.remove_suffix(1);
    }
    if (host.empty() || host.size() > longest_host ||
        !std::all_of(host.begin(), host.end(), host_character)) {
        return false;
    }
    const auto port = bounded_number(text.substr(colon + 1), 65535);
    return port && *port >= 1;
}

ApiResult<json::Value> validate_data(const json::Value& data) {
    const auto invalid = [] {
        return std::unexpected(ApiError::client(std::string(configuration_invalid)));
    };
    if (!data.is_object()) {
        return invalid();
    }
    // Every failure gives the same client error, so a caller cannot tell which member was wrong.
    auto server_key = data.find("serverPublicKey");
    if (server_key == data.end() || !server_key->is_string() ||
        !key(server_key->get_ref<const std::string&>())) {
        return invalid();
    }
    if (!prefix_list(data, "addresses", most_addresses) ||
        !prefix_list(data, "allowedIps", most_allowed)) {
        return invalid();
    }
    auto dns = dns_servers(data);
    if (!dns) {
        return invalid();
    }
    auto peer = chosen_endpoint(data);
    if (!peer || !endpoint(*peer)) {
        return invalid();
    }
    auto interval = keepalive(data);
    if (!interval) {
        return invalid();
    }
    auto ipv6 = data.find("ipv6Enabled");
    if (ipv6 == data.end() || !ipv6->is_boolean()) {
        return invalid();
    }
    const bool ipv6_enabled = ipv6->get<bool>();
    // prefix_list above has already proved that both members are present and well formed, so these
    // lookups find them.
    const auto& addresses = data["addresses"];
    const bool usable = std::any_of(addresses.begin(), addresses.end(), [&](const auto& entry) {
        return ipv6_enabled ||
               prefix_family(entry.template get_ref<const std::string&>()) == Family::ipv4;
    });
    if (!usable) {
        return invalid();
    }
    // Only these seven members are copied into the new object; anything else the provider sent is
    // dropped.
    return json::Value{{"addresses", addresses},        {"allowedIps", data["allowedIps"]},
                       {"dns", std::move(*dns)},        {"endpoint", std::move(*peer)},
                       {"ipv6Enabled", ipv6_enabled},   {"persistentKeepalive", *interval},
                       {"serverPublicKey", *server_key}};
}

}  // namespace kivo::wireguard
