// Starting, capturing, timing out and reaping children.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "vpn/host.h"

namespace kivo::vpn {
namespace {

// Long enough that only a hung child reaches it.
constexpr std::chrono::seconds generous{20};

// waitpid(-1) fails with ECHILD only when there is no child at all; a running child would make it
// return 0.
bool no_children_left() {
    return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

// A failed run records a test failure and gives back an empty string.
std::string shell_output(const std::string& script, std::string_view path = fixed_path) {
    auto command = host("/bin/sh", path);
    command.args({"-c", script});
    auto finished = run_with_limit(std::move(command), generous, Capture::output);
    EXPECT_TRUE(finished.has_value());
    return finished ? finished->output : std::string();
}

TEST(Host, EnvironmentLosesRedirectingVariablesAndGetsTheFixedPath) {
    // Each of these variables must be gone from the child, while an unrelated variable is kept and
    // PATH is set to the given path.
    for (const char* name : {"PYTHONHOME", "PYTHONPATH", "LD_LIBRARY_PATH", "GIO_EXTRA_MODULES",
                             "GTK_PATH", "GI_TYPELIB_PATH", "GIREPOSITORY_TYPELIB_PATH"}) {
        setenv(name, "/redirected", 1);
    }
    setenv("KIVO_INHERITED", "kept", 1);
    auto listing = shell_output("env");
    EXPECT_EQ(listing.find("/redirected"), std::string::npos) << listing;
    EXPECT_NE(listing.find("KIVO_INHERITED=kept\n"), std::string::npos);
    EXPECT_NE(listing.find("PATH=" + std::string(fixed_path) + "\n"), std::string::npos);
    EXPECT_EQ(shell_output("echo $PATH", "/only/here"), "/only/here\n");
}

TEST(Host, ChildrenInheritNoOtherDescriptorAndGetSigpipeBack) {
    signal(SIGPIPE, SIG_IGN);
    // This child's input pipe is a descriptor the next children must not inherit.
    auto holder = host("/bin/sleep").arg("600").input(Stream::pipe).spawn();
    ASSERT_TRUE(holder.has_value());
    auto input = holder->take_input();
    ASSERT_TRUE(input.has_value());
    // Another child's pipe, and a descriptor some library opened without close-on-exec.
    int careless = open("/dev/null", O_RDONLY);
    ASSERT_GE(careless, 0);
    // A shell child checks each number under /proc/self/fd; an inherited descriptor would make it
    // print "leaked".
    for (int fd : {input->get(), careless}) {
        auto path = "/proc/self/fd/" + std::to_string(fd);
        EXPECT_EQ(shell_output("[ -e " + path + " ] && echo leaked; echo checked"), "checked\n")
            << fd;
    }
    close(careless);
    // Bit 13 of the ignored-signal mask is SIGPIPE.
    auto ignored = shell_output("sed -n 's/^SigIgn:\\t//p' /proc/self/status");
    // The parent ignores SIGPIPE, yet the child's ignored mask must not include it.
    EXPECT_EQ(std::strtoull(ignored.c_str(), nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0U);
    holder->kill();
    EXPECT_TRUE(holder->wait().has_value());
    EXPECT_TRUE(no_children_left());
}

TEST(Host, RunReportsExitStatusAndOutput) {
    auto command = host("/bin/sh");
    // Only standard output is captured, so "noise" on standard error stays out of it.
    command.args({"-c", "printf 'a\\nb'; echo noise >&2; exit 3"});
    auto finished = run_with_limit(std::move(command), generous, Capture::output);
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->exit_status, 3);
    EXPECT_EQ(finished->output, "a\nb");
    EXPECT_TRUE(no_children_left());
}

TEST(Host, RunFailures) {
    // A program that does not exist gives not_started, not an exit status.
    EXPECT_EQ(run_with_limit(host("/nonexistent/tool"), generous, Capture::output),
              std::unexpected(RunFailure::not_started));

    // Closing its output does not end the wait: the child must also exit.
    for (auto script : {"sleep 30", "exec >&- 2>&-; sleep 30"}) {
        auto command = host("/bin/sh");
        command.args({"-c", script});
        EXPECT_EQ(
            run_with_limit(std::move(command), std::chrono::milliseconds(300), Capture::output),
            std::unexpected(RunFailure::timed_out));
    }
    auto quiet = host("/bin/sleep");
    quiet.arg("30");
    // Capture::nothing times out in the same way as a captured run.
    EXPECT_EQ(run_with_limit(std::move(quiet), std::chrono::milliseconds(300), Capture::nothing),
              std::unexpected(RunFailure::timed_out));
    EXPECT_TRUE(no_children_left());
}

TEST(Host, PollReapsAnExitedChildOnce) {
    auto child = host("/bin/sh").args({"-c", "exit 0"}).spawn();
    ASSERT_TRUE(child.has_value());
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, for poll to collect.
    waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT);
    // The first poll reaps the child, and the second still reports exited; wait then has nothing
    // left to give.
    EXPECT_EQ(child->poll(), Child::State::exited);
    EXPECT_EQ(child->poll(), Child::State::exited);
    EXPECT_FALSE(child->wait().has_value());
    child->kill();  // reaped: must not signal a process that reused the number
    EXPECT_TRUE(no_children_left());
}

TEST(Host, AChildReapedElsewhereIsLostForGood) {
    auto child = host("/bin/true").spawn();
    ASSERT_TRUE(child);
    // Someone else collects it first, as a process-wide SIGCHLD handler might.
    int status = 0;
    ASSERT_EQ(waitpid(child->pid(), &status, 0), child->pid());
    // Poll cannot tell what became of a child reaped by someone else, so it answers unknown.
    EXPECT_EQ(child->poll(), Child::State::unknown);
    // From now on the number is not ours: no wait blocks on it, no signal reaches it.
    EXPECT_EQ(child->wait(), std::nullopt);
    EXPECT_EQ(child->poll(), Child::State::unknown);
    child->kill();
    EXPECT_EQ(child->wait_status(), std::nullopt);
}

}  // namespace
}  // namespace kivo::vpn
