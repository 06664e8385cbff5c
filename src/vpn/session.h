// The one live VPN session: the registry, what the VPN is doing now, and its teardown.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded_lock.h"
#include "core/json.h"
#include "vpn/host.h"

namespace kivo::vpn {

struct Status {
    bool connected = false;
    bool ipv4 = false;
    bool ipv6 = false;
    std::optional<std::int64_t> location_id;
    std::optional<std::string> protocol;

    friend bool operator==(const Status&, const Status&) = default;
};

// {"connected":…,"ipv4":…,"ipv6":…,"location_id":…,"protocol":…} in exactly that order.
[[nodiscard]] json::OrderedValue to_json(const Status& status);

struct Session {
    Status status;
    std::string profile_uuid;
    // Connect has already taken and closed its standard streams.
    Child worker;
};

using Registry = GuardedLock<std::optional<Session>>;

// The registry of the program. Held for the whole of connect, status and disconnect, child
// processes included. Lock order: SESSION before AUTH_LOCK.
inline Registry SESSION;

// Where the system tools are and how long we wait for them. The defaults are the installed
// program's; tests point them at fakes and shorten the limits.
struct Platform {
    std::string nmcli = "/usr/bin/nmcli";
    std::string python = "/usr/bin/python3";
    std::string path = std::string(fixed_path);
    // A hung NetworkManager must not hold SESSION, and with it every VPN command and sign-out,
    // for ever.
    std::chrono::milliseconds nmcli_limit{15'000};
    std::chrono::milliseconds result_limit{85'000};
};

struct VpnContext {
    const Platform& platform;
    Registry& registry;
};

// The installed tools and SESSION.
[[nodiscard]] VpnContext installed();

inline constexpr std::string_view session_busy = "VPN session is busy.";
inline constexpr std::string_view status_unavailable = "NetworkManager status unavailable.";
inline constexpr std::string_view guard_unavailable = "VPN guard unavailable.";
inline constexpr std::string_view teardown_unconfirmed = "VPN teardown could not be confirmed.";
inline constexpr std::string_view teardown_unconfirmed_armed =
    "VPN teardown could not be confirmed. Recovery remains armed.";

// nmcli with exactly these six arguments, every stream on the null device; the outcome is ignored.
void nm(const Platform& platform, std::string_view a1, std::string_view a2, std::string_view a3,
        std::string_view a4, std::string_view a5, std::string_view a6);

// Whether NetworkManager lists `uuid` among its active profiles.
[[nodiscard]] std::expected<bool, std::string> active(const Platform& platform,
                                                      std::string_view uuid);

// True when the listed lines of `output` (LF-separated, one trailing CR dropped) include `line`.
[[nodiscard]] bool lists(std::string_view output, std::string_view line);

// Takes the profile down and deletes it; when NetworkManager then no longer lists it, kills and
// reaps the worker and answers true. Otherwise the worker keeps running.
[[nodiscard]] bool stop(const Platform& platform, Session& session);

[[nodiscard]] std::expected<Status, std::string> status(VpnContext context);
[[nodiscard]] std::expected<Status, std::string> disconnect(VpnContext context);

}  // namespace kivo::vpn
