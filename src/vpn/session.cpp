#include "vpn/session.h"

#include <array>

namespace kivo::vpn {

json::OrderedValue to_json(const Status& status) {
    json::OrderedValue value = json::OrderedValue::object();
    value["connected"] = status.connected;
    value["ipv4"] = status.ipv4;
    value["ipv6"] = status.ipv6;
    value["location_id"] =
        status.location_id ? json::OrderedValue(*status.location_id) : json::OrderedValue(nullptr);
    value["protocol"] =
        status.protocol ? json::OrderedValue(*status.protocol) : json::OrderedValue(nullptr);
    return value;
}

VpnContext installed() {
    static const Platform platform;
    return {platform, SESSION};
}

void nm(const Platform& platform, std::string_view a1, std::string_view a2, std::string_view a3,
        std::string_view a4, std::string_view a5, std::string_view a6) {
    auto command = host(platform.nmcli, platform.path);
    for (auto argument : std::array{a1, a2, a3, a4, a5, a6}) {
        command.arg(argument);
    }
    auto ignored = run_with_limit(std::move(command), platform.nmcli_limit, Capture::nothing);
    (void)ignored;
}

bool lists(std::string_view output, std::string_view line) {
    // Comparing bytes equals comparing the text decoded with U+FFFD replacement: a line holding
    // an invalid sequence can never equal the ASCII texts we look for.
    while (!output.empty()) {
        auto end = output.find('\n');
        auto current = output.substr(0, end);
        if (current.ends_with('\r')) {
            current.remove_suffix(1);
        }
        if (current == line) {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        output.remove_prefix(end + 1);
    }
    return false;
}

std::expected<bool, std::string> active(const Platform& platform, std::string_view uuid) {
    auto command = host(platform.nmcli, platform.path);
    command.args({"-t", "-f", "UUID", "connection", "show", "--active"});
    auto finished = run_with_limit(std::move(command), platform.nmcli_limit, Capture::output);
    if (!finished || finished->exit_status != 0) {
        return std::unexpected(std::string(status_unavailable));
    }
    return lists(finished->output, uuid);
}

bool stop(const Platform& platform, Session& session) {
    const auto& uuid = session.profile_uuid;
    nm(platform, "--wait", "5", "connection", "down", "uuid", uuid);
    nm(platform, "--wait", "5", "connection", "delete", "uuid", uuid);
    auto listed = active(platform, uuid);
    if (!listed || *listed) {
        return false;
    }
    session.worker.kill();
    session.worker.wait();
    return true;
}

namespace {

// Tears the registered session down and forgets it. A session whose teardown was not confirmed
// stays registered, marked not connected so that the next status() retries the teardown, and the
// answer is `unconfirmed`.
std::expected<Status, std::string> end_session(const Platform& platform,
                                               std::optional<Session>& registered,
                                               std::string_view unconfirmed) {
    if (!stop(platform, *registered)) {
        registered->status.connected = false;
        registered->status.ipv4 = false;
        registered->status.ipv6 = false;
        return std::unexpected(std::string(unconfirmed));
    }
    registered.reset();
    return Status{};
}

}  // namespace

std::expected<Status, std::string> status(VpnContext context) {
    auto held = context.registry.lock();
    if (!held) {
        return std::unexpected(std::string(session_busy));
    }
    auto& registered = **held;
    if (!registered) {
        return Status{};
    }
    Session& session = *registered;
    // A session kept after a teardown that was not confirmed has nothing left to report: try the
    // teardown again rather than answer its stored status for as long as the profile stays up.
    if (session.status.connected) {
        auto listed = active(context.platform, session.profile_uuid);
        if (!listed) {
            return std::unexpected(listed.error());
        }
        if (*listed) {
            switch (session.worker.poll()) {
                case Child::State::unknown:
                    return std::unexpected(std::string(guard_unavailable));
                case Child::State::running:
                    return session.status;
                case Child::State::exited:
                    break;
            }
        }
    }
    return end_session(context.platform, registered, teardown_unconfirmed);
}

std::expected<Status, std::string> disconnect(VpnContext context) {
    auto held = context.registry.lock();
    if (!held) {
        return std::unexpected(std::string(session_busy));
    }
    auto& registered = **held;
    if (!registered) {
        return Status{};
    }
    return end_session(context.platform, registered, teardown_unconfirmed_armed);
}

}  // namespace kivo::vpn
