/*
 * Starts host programs with posix_spawn and supervises them until they end. HostCommand collects
 * argv and a null-or-pipe choice for each standard stream. spawn builds the child's environment
 * from ours (minus PATH and the listed variables, plus the given PATH) and closes every descriptor
 * above 2 in the child. It returns a Child that holds the parent's pipe ends and tracks whether
 * its pid was reaped, so kill and waits never touch a reused number. run_with_limit and
 * finish_with_limit drain the pipes and reap the child under one deadline, killing it on expiry.
 */
#include "vpn/host.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "core/child_signals.h"

extern char** environ;

namespace kivo::vpn {

namespace {

// Matched by exact, case-sensitive name against the text before the first '='.
constexpr std::array<std::string_view, 8> removed_variables = {
    "PYTHONHOME",        "PYTHONPATH", "LD_LIBRARY_PATH", "LD_PRELOAD",
    "GIO_EXTRA_MODULES", "GTK_PATH",   "GI_TYPELIB_PATH", "GIREPOSITORY_TYPELIB_PATH",
};

std::vector<std::string> child_environment(std::string_view path) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // An entry without '=' gives npos, so its whole text is taken as the name.
        std::string_view name = text.substr(0, text.find('='));
        // PATH is always dropped and then appended once at the end, so the child sees exactly one
        // PATH. With fixed_path that is "PATH=/usr/local/sbin:…:/bin".
        bool dropped = name == "PATH";
        for (auto removed : removed_variables) {
            dropped = dropped || name == removed;
        }
        if (!dropped) {
            entries.emplace_back(text);
        }
    }
    entries.push_back("PATH=" + std::string(path));
    return entries;
}

// The pointers alias `texts`, which must stay alive and unresized until posix_spawn returns. The
// trailing nullptr is the terminator argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

struct Pipe {
    Descriptor read_end;
    Descriptor write_end;
};

std::expected<Pipe, int> make_pipe() {
    std::array<int, 2> fds{};
    // O_CLOEXEC keeps both ends out of any child except through the dup2 file actions in spawn.
    if (pipe2(fds.data(), O_CLOEXEC) != 0) {
        return std::unexpected(errno);
    }
    return Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
};

}  // namespace

// Only descriptors that test true are kept. For a stream sent to the null device, the take_* call
// then yields nothing.
Child::Child(pid_t pid, Descriptor input, Descriptor output, Descriptor error) : pid_(pid) {
    if (input) {
        input_ = std::move(input);
    }
    if (output) {
        output_ = std::move(output);
    }
    if (error) {
        error_ = std::move(error);
    }
}

// The moved-from handle is marked reaped and emptied, so it never signals or waits on the pid the
// new handle now owns.
Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      reaped_(std::exchange(other.reaped_, true)),
      status_(other.status_),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {
    other.input_.reset();
    other.output_.reset();
    other.error_.reset();
}

std::optional<Descriptor> Child::take_input() {
    // The slot is left empty, so a second take returns nothing.
    return std::exchange(input_, std::nullopt);
}
std::optional<Descriptor> Child::take_output() {
    return std::exchange(output_, std::nullopt);
}
std::optional<Descriptor> Child::take_error() {
    return std::exchange(error_, std::nullopt);
}

void Child::kill() {
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
    }
}

// Any other error leaves the child tracked, so a later wait or poll can still reap it.
void Child::forget_if_not_ours(pid_t done) {
    // ECHILD: someone else reaped it, so the number may already name another process. It is
    // never waited for or signalled again.
    if (done < 0 && errno == ECHILD) {
        reaped_ = true;
    }
}

std::optional<int> Child::wait() {
    if (reaped_) {
        return std::nullopt;
    }
    int status = 0;
    pid_t done = -1;
    do {
        done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    // Also reached when waitpid fails with something other than EINTR; the status stays unknown.
    if (done != pid_) {
        forget_if_not_ours(done);
        return std::nullopt;
    }
    reaped_ = true;
    status_ = status;
    return status;
}

Child::State Child::poll() {
    if (reaped_) {
        // A reaped child has a stored status and reports exited; a lost one has none and reports
        // unknown.
        return status_ ? State::exited : State::unknown;
    }
    int status = 0;
    // No EINTR retry here. An interrupted call reports unknown but does not mark the child lost,
    // so the next poll tries again.
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == 0) {
        return State::running;
    }
    if (done != pid_) {
        forget_if_not_ours(done);
        return State::unknown;
    }
    reaped_ = true;
    status_ = status;
    return State::exited;
}

HostCommand::HostCommand(std::string program, std::string path)
    : program_(std::move(program)), path_(std::move(path)) {
    // argv[0] is the full program path as given.
    argv_.push_back(program_);
}

HostCommand& HostCommand::arg(std::string_view argument) {
    argv_.emplace_back(argument);
    return *this;
}

HostCommand& HostCommand::args(const std::vector<std::string>& arguments) {
    argv_.insert(argv_.end(), arguments.begin(), arguments.end());
    return *this;
}

HostCommand& HostCommand::input(Stream stream) {
    input_ = stream;
    return *this;
}

HostCommand& HostCommand::output(Stream stream) {
    output_ = stream;
    return *this;
}

HostCommand& HostCommand::error(Stream stream) {
    error_ = stream;
    return *this;
}

std::expected<Child, int> HostCommand::spawn() const {
    SpawnSetup setup;
    give_child_default_signals(setup.attributes);

    // Our ends are opened close-on-exec; dup2 in the child clears the flag on the copies only.
    std::array<Pipe, 3> pipes;
    // Index 0, 1 and 2 line up with descriptor targets stdin, stdout and stderr.
    const std::array<Stream, 3> streams = {input_, output_, error_};
    for (int target = 0; target < 3; ++target) {
        auto index = static_cast<std::size_t>(target);
        int rc = 0;
        if (streams[index] == Stream::null) {
            // Standard input is opened read-only; output and error are opened write-only.
            rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                  target == 0 ? O_RDONLY : O_WRONLY, 0);
        } else {
            auto made = make_pipe();
            if (!made) {
                return std::unexpected(made.error());
            }
            pipes[index] = std::move(*made);
            // The child gets the read end for stdin and the write end for stdout and stderr. The
            // parent keeps the opposite ends.
            int child_end =
                target == 0 ? pipes[index].read_end.get() : pipes[index].write_end.get();
            rc = posix_spawn_file_actions_adddup2(&setup.actions, child_end, target);
        }
        if (rc != 0) {
            return std::unexpected(rc);
        }
    }
    // Libraries in this process open descriptors without close-on-exec (libcurl's sockets and its
    // resolver's socket pair on this system): close everything past the standard streams, so no
    // child, least of all the long-lived worker, keeps a connection of ours open.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); rc != 0) {
        return std::unexpected(rc);
    }

    // Copies, because pointers() needs mutable strings while spawn is const.
    auto argument_texts = argv_;
    auto environment_texts = child_environment(path_);
    auto arguments = pointers(argument_texts);
    auto environment = pointers(environment_texts);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program_.c_str(), &setup.actions, &setup.attributes,
                         arguments.data(), environment.data());
    // posix_spawn returns the error number itself rather than setting errno.
    if (rc != 0) {
        return std::unexpected(rc);
    }
    // For a null stream the slot still holds the default-constructed Descriptor. The Child
    // constructor keeps it only if it tests true.
    return Child(pid, std::move(pipes[0].write_end), std::move(pipes[1].read_end),
                 std::move(pipes[2].read_end));
}

HostCommand host(std::string program, std::string_view path) {
    return HostCommand(std::move(program), std::string(path));
}

std::expected<Finished, RunFailure> run_with_limit(HostCommand command,
                                                   std::chrono::milliseconds limit,
                                                   Capture capture) {
    // Both streams get the same choice. Error output is piped only so it can be drained; its bytes
    // are discarded.
    const auto streams = capture == Capture::output ? Stream::pipe : Stream::null;
    auto started = command.input(Stream::null).output(streams).error(streams).spawn();
    if (!started) {
        return std::unexpected(RunFailure::not_started);
    }
    return finish_with_limit(std::move(*started), limit);
}

std::expected<Finished, RunFailure> finish_with_limit(Child child,
                                                      std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    // One deadline covers both reading the pipes and waiting for the exit.
    const auto deadline = Clock::now() + limit;
    auto output = child.take_output();
    auto error = child.take_error();

    std::string text;
    bool expired = false;
    std::array<char, 8192> buffer{};
    while (output || error) {
        // Rounding up keeps a remainder such as 0.4 ms as a 1 ms poll wait instead of an immediate
        // expiry.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            expired = true;
            break;
        }
        std::array<pollfd, 2> watched{};
        nfds_t count = 0;
        if (output) {
            watched[count++] = {output->get(), POLLIN, 0};
        }
        if (error) {
            watched[count++] = {error->get(), POLLIN, 0};
        }
        // EINTR simply loops back, with the remaining time recomputed from the deadline.
        int ready = ::poll(watched.data(), count, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            expired = true;
            break;
        }
        for (nfds_t i = 0; i < count && ready > 0; ++i) {
            if (watched[i].revents == 0) {
                continue;
            }
            bool from_output = output && watched[i].fd == output->get();
            // A closed pipe shows up in revents as well; reading it then returns 0, which ends
            // that stream.
            ssize_t got = ::read(watched[i].fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // End of file or a read error drops that stream. The loop ends once both are gone.
            if (got <= 0) {
                (from_output ? output : error).reset();
            } else if (from_output) {
                text.append(buffer.data(), static_cast<std::size_t>(got));
            }
        }
    }

    // The pipes are closed; a child may still linger before it exits.
    while (!expired) {
        // Checked every 5 ms until exit or the deadline.
        auto state = child.poll();
        if (state == Child::State::exited) {
            break;
        }
        if (state == Child::State::unknown) {
            // A lost child cannot be signalled safely, so it is reported as abnormal without a
            // kill.
            return std::unexpected(RunFailure::abnormal);
        }
        if (Clock::now() >= deadline) {
            expired = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (expired) {
        // The kill is followed by a wait so the child is reaped and leaves no zombie.
        child.kill();
        child.wait();
        return std::unexpected(RunFailure::timed_out);
    }
    auto status = child.wait_status();
    if (!status) {
        return std::unexpected(RunFailure::abnormal);
    }
    // exit(3) gives 3; death by a signal gives -1.
    return Finished{WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, std::move(text)};
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte write also counts as failure, so the loop cannot spin forever.
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace kivo::vpn
