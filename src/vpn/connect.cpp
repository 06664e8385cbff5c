/*
 * Raises a VPN session by running a Python worker script that reads the connection's credentials
 * as one JSON line on its standard input. connect holds the session registry throughout. It
 * refuses when a session is already registered or another VPN is active, then builds the input
 * line: from the WireGuard payload, or from the location's IKEv2 plan for "ikev2" and "auto". It
 * writes the script into a fresh private directory, starts the worker, passes the line and waits a
 * bounded time for the worker's first output line. The session is registered as connected only
 * when that line says so and the connection is listed as active. Otherwise settle_failure tears it
 * down. Credential copies are wiped along the way.
 */
#include "vpn/connect.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "core/random.h"
#include "core/secret.h"
#include "vpn/connection_plan.h"
#include "worker/worker_script.h"

namespace kivo::vpn {

namespace {

constexpr std::string_view script_name = "vpn-session.py";
constexpr std::size_t read_chunk = 8192;

}  // namespace

// The directory is private by its mode, so the script inside keeps the default one.
bool place_worker_script(const std::filesystem::path& directory) {
    // mkdir fails when the path exists, so an existing directory is never reused.
    if (::mkdir(directory.c_str(), 0700) != 0) {
        return false;
    }
    auto path = directory / script_name;
    // O_EXCL and O_NOFOLLOW refuse an existing file or symlink; the 0666 mode is narrowed by the
    // umask.
    Descriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) {
        return false;
    }
    return write_all(file.get(), worker::script());
}

namespace {

// Another VPN of any maker blocks the attempt: two tunnels would fight over the routes.
std::expected<void, std::string_view> no_other_vpn(const Platform& platform) {
    // Terse output of only the TYPE column of active connections.
    auto command = host(platform.nmcli, platform.path);
    command.args({"-t", "-f", "TYPE", "connection", "show", "--active"});
    auto finished = run_with_limit(std::move(command), platform.nmcli_limit, Capture::output);
    // A failed or nonzero run blocks the attempt, because the other VPNs cannot be ruled out.
    if (!finished || finished->exit_status != 0) {
        return std::unexpected(cannot_inspect);
    }
    if (lists(finished->output, "vpn") || lists(finished->output, "wireguard")) {
        return std::unexpected(another_vpn);
    }
    return {};
}

// The worker's first line, waited for on the pipe itself; nothing when the wait ran out. What
// arrives later is never read.
std::optional<std::string> first_line(const Descriptor& output, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    // A fixed deadline, so partial reads do not extend the total wait.
    const auto deadline = Clock::now() + limit;
    std::string text;
    std::array<char, read_chunk> buffer{};
    while (true) {
        // Rounded up, so for example 0.4 ms left becomes a 1 ms poll instead of a zero-timeout
        // poll.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd watched{output.get(), POLLIN, 0};
        int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        // A poll error other than EINTR ends the wait with whatever was read so far.
        if (ready < 0 && errno != EINTR) {
            return text;
        }
        // Timeout or interruption: loop, which recomputes the time left and returns nothing once
        // it is gone.
        if (ready <= 0) {
            continue;
        }
        ssize_t got = ::read(output.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of file or a read error returns the partial text, possibly empty, for decide to
        // parse.
        if (got <= 0) {
            return text;
        }
        text.append(buffer.data(), static_cast<std::size_t>(got));
        // Only the first line is kept; for example, "{...}\nmore" becomes "{...}\n".
        if (auto end = text.find('\n'); end != std::string::npos) {
            text.resize(end + 1);
            return text;
        }
    }
}

struct Outcome {
    bool connected = false;
    bool ipv4 = false;
    bool ipv6 = false;
};

// Connected only when the worker reports "connected": true and the connection with this uuid is
// also listed as active.
Outcome decide(const std::optional<std::string>& line, const Platform& platform,
               std::string_view uuid) {
    if (!line) {
        return {};
    }
    auto result = json::parse(*line);
    if (!result || !result->is_object() || !result->contains("connected") ||
        (*result)["connected"] != true) {
        return {};
    }
    auto listed = active(platform, uuid);
    if (!listed || !*listed) {
        return {};
    }
    // A missing or non-boolean flag counts as false.
    auto flag = [&](const char* key) {
        auto found = result->find(key);
        return found != result->end() && found->is_boolean() && found->get<bool>();
    };
    return {true, flag("ipv4"), flag("ipv6")};
}

// After a failed attempt: tear down what the worker may have left. A teardown that is not
// confirmed keeps the session registered, so that status and disconnect try again.
void settle_failure(const Platform& platform, std::optional<Session>& registered, Session session) {
    // A teardown that is not confirmed keeps the session registered with connected left false.
    if (!stop(platform, session)) {
        registered.emplace(std::move(session));
    }
}

}  // namespace

std::filesystem::path temporary_directory() {
    // An unset or empty TMPDIR falls back to /tmp.
    const char* configured = std::getenv("TMPDIR");
    return configured != nullptr && *configured != '\0' ? std::filesystem::path(configured)
                                                        : std::filesystem::path("/tmp");
}

namespace {

// `request` as one line of text, leaving no unwiped copy of its own behind.
std::string input_line(const json::Value& request) {
    std::string text = json::dump(request);
    std::string line;
    // Reserving first lets the copy and the appended newline fit without reallocating, so no stray
    // buffer holds the text.
    line.reserve(text.size() + 1);
    line = text;
    line += '\n';
    wipe(text);
    return line;
}

// The worker's input line for IKEv2 ("auto" included). The document's credentials and our copies
// of the password are wiped; the returned line is the caller's to wipe.
std::expected<std::string, std::string> ikev2_input(json::Value& document,
                                                    std::int64_t location_id) {
    auto plan = ikev2_plan(document, location_id);
    // The document is wiped whether or not a plan was found.
    wipe_strings(document);
    if (!plan) {
        return std::unexpected(std::move(plan.error()));
    }
    json::Value request = {
        {"localId", plan->local_id},   {"password", plan->password}, {"protocol", "ikev2"},
        {"remoteId", plan->remote_id}, {"server", plan->server},     {"username", plan->username},
    };
    // The plan's password was copied into request, so both copies are wiped once the line exists.
    wipe(plan->password);
    std::string input = input_line(request);
    wipe(request["password"].get_ref<std::string&>());
    return input;
}

}  // namespace

ApiResult<Status> connect(VpnContext context, const LocationsSource& locations,
                          const PayloadSource& wireguard_payload, std::int64_t location_id,
                          std::string_view protocol) {
    // Checked before taking the registry, so an unknown protocol never waits on the session lock.
    if (protocol != "auto" && protocol != "ikev2" && protocol != "wireguard") {
        return client_failure(unsupported_protocol);
    }
    auto held = context.registry.lock();
    // A registry that cannot be taken is reported as busy instead of being waited on.
    if (!held) {
        return client_failure(session_busy);
    }
    auto& registered = **held;
    // Only one session at a time; a registered session, even an unconfirmed teardown, must be
    // disconnected first.
    if (registered) {
        return client_failure(already_registered);
    }
    const Platform& platform = context.platform;
    if (auto clear = no_other_vpn(platform); !clear) {
        return client_failure(clear.error());
    }
    auto document = locations();
    if (!document) {
        return std::unexpected(document.error());
    }
    // "auto" is recorded and run as IKEv2.
    const std::string recorded = protocol == "wireguard" ? "wireguard" : "ikev2";
    std::string input;
    if (recorded == "wireguard") {
        auto request = wireguard_payload(*document, location_id);
        // The locations document is wiped once the payload has been built from it, also when
        // building failed.
        wipe_strings(*document);
        if (!request) {
            return std::unexpected(request.error());
        }
        input = input_line(*request);
        wipe((*request)["private_key"].get_ref<std::string&>());
    } else {
        auto line = ikev2_input(*document, location_id);
        if (!line) {
            return client_failure(line.error());
        }
        input = std::move(*line);
    }

    // The uuid names both the script directory and the worker's session.
    const std::string uuid = new_uuid();
    const auto directory = temporary_directory() / ("vpn-kivo-" + uuid);
    if (!place_worker_script(directory)) {
        wipe(input);
        return client_failure(cannot_prepare);
    }

    // The worker runs the placed script by path, with its standard error discarded.
    auto started = host(platform.python, platform.path)
                       .args({(directory / script_name).string(), "--session", uuid})
                       .input(Stream::pipe)
                       .output(Stream::pipe)
                       .error(Stream::null)
                       .spawn();
    if (!started) {
        wipe(input);
        return client_failure(cannot_start);
    }
    Child worker = std::move(*started);
    {
        auto pipe = worker.take_input();
        // write_all runs only when the input pipe was taken; the line is wiped whether or not it
        // got through.
        bool passed = pipe.has_value() && write_all(pipe->get(), input);
        wipe(input);
        if (!passed) {
            // Killed and reaped before returning, so no half-fed worker is left running.
            worker.kill();
            worker.wait();
            return client_failure(cannot_pass);
        }
    }

    Status status{.location_id = location_id, .protocol = recorded};
    auto output = worker.take_output();
    // Once the credentials have reached the worker, a failure here must still go through teardown.
    if (!output) {
        // The worker already holds the credentials: it must not raise a tunnel nobody owns.
        worker.kill();
        worker.wait();
        settle_failure(platform, registered, Session{status, uuid, std::move(worker)});
        return client_failure(guard_unavailable);
    }
    auto line = first_line(*output, platform.result_limit);
    // The output pipe is released right after the first line, since nothing later is read.
    output->reset();

    auto outcome = decide(line, platform, uuid);
    status.connected = outcome.connected;
    status.ipv4 = outcome.ipv4;
    status.ipv6 = outcome.ipv6;
    Session session{status, uuid, std::move(worker)};
    if (status.connected) {
        // Registered only on success; every other path returns an error after settle_failure.
        registered.emplace(std::move(session));
        return status;
    }
    settle_failure(platform, registered, std::move(session));
    return client_failure(not_established);
}

}  // namespace kivo::vpn
