// The one way the VPN code starts a child process: an absolute program path, our environment
// without the variables that would redirect Python, GLib or the dynamic loader, and a fixed PATH.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor.h"

namespace kivo::vpn {

inline constexpr std::string_view fixed_path =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

using kivo::Descriptor;

enum class Stream { null, pipe };

// A started child. Its pid stays ours until it is reaped through this handle, so kill() can never
// hit a process that merely reused the number.
class Child {
public:
    enum class State { running, exited, unknown };

    Child(pid_t pid, Descriptor input, Descriptor output, Descriptor error);
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() = default;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // The parent's ends of the pipes asked for; each can be taken once.
    [[nodiscard]] std::optional<Descriptor> take_input();
    [[nodiscard]] std::optional<Descriptor> take_output();
    [[nodiscard]] std::optional<Descriptor> take_error();

    // SIGKILL unless already reaped or lost; errors are ignored.
    void kill();
    // Blocks until the child has exited and reaps it. The exit status, or nothing when it cannot
    // be learnt (also when it was reaped before, or is lost: waiting said it is not our child).
    std::optional<int> wait();
    // Reaps the child if it has exited, without blocking; unknown once it is lost.
    [[nodiscard]] State poll();
    // The raw wait status once reaped.
    [[nodiscard]] std::optional<int> wait_status() const { return status_; }

private:
    void forget_if_not_ours(pid_t done);

    pid_t pid_;
    bool reaped_ = false;  // also once lost: the pid is never used again
    std::optional<int> status_;
    std::optional<Descriptor> input_, output_, error_;
};

// A prepared command; the caller adds arguments and the standard streams.
class HostCommand {
public:
    HostCommand(std::string program, std::string path);

    HostCommand& arg(std::string_view argument);
    HostCommand& args(const std::vector<std::string>& arguments);
    HostCommand& input(Stream stream);
    HostCommand& output(Stream stream);
    HostCommand& error(Stream stream);

    // errno of the failure when the child could not be started.
    [[nodiscard]] std::expected<Child, int> spawn() const;

    [[nodiscard]] const std::vector<std::string>& argv() const { return argv_; }

private:
    std::string program_;
    std::string path_;
    std::vector<std::string> argv_;
    Stream input_ = Stream::null;
    Stream output_ = Stream::null;
    Stream error_ = Stream::null;
};

[[nodiscard]] HostCommand host(std::string program, std::string_view path = fixed_path);

// What a finished child printed and how it ended.
struct Finished {
    int exit_status;  // -1 when it did not exit normally
    std::string output;
};

enum class RunFailure { not_started, timed_out, abnormal };
enum class Capture { output, nothing };

// Runs `command` with standard input from the null device and waits at most `limit`; standard
// output and error are captured (only the output is kept) or go to the null device. On expiry
// the child is killed and reaped.
[[nodiscard]] std::expected<Finished, RunFailure> run_with_limit(HostCommand command,
                                                                 std::chrono::milliseconds limit,
                                                                 Capture capture);

// Reads what a started child prints on the pipes it was given (only the output is kept) until
// they close, then reaps it; at the end of `limit` it is killed and reaped.
[[nodiscard]] std::expected<Finished, RunFailure> finish_with_limit(
    Child child, std::chrono::milliseconds limit);

// Writes all of `bytes`, retrying short writes; false on any failure (EPIPE included).
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

}  // namespace kivo::vpn
