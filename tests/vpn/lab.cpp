/*
 * Gives each test its own directory of fake tools, which it drives through the lab.py helper. The
 * constructor makes the directory with mkdtemp, runs `init` and points the platform's nmcli,
 * python and PATH at the fakes in its bin directory. `set`, `state`, `calls` and `every_argument`
 * each run lab.py once through `lab_tool`. The destructor first kills every process whose command
 * line mentions the directory, then removes it. The free functions make children in known states
 * for tests of the code that reaps them.
 */
#include "lab.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kivo::testing {

namespace {

// The limit for each lab.py run.
constexpr std::chrono::seconds lab_tool_limit{30};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Everything still running that mentions our directory: fake tools, workers and watchdogs.
void kill_leftovers(const std::filesystem::path& root) {
    const std::string marker = root.string();
    // Repeats until a pass kills nothing, at most 50 passes 20 ms apart.
    for (int round = 0; round < 50; ++round) {
        bool found = false;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            auto name = entry.path().filename().string();
            // Only entries with numeric names under /proc are processes.
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            auto pid = static_cast<pid_t>(std::stol(name));
            if (pid == getpid()) {
                continue;
            }
            auto stat = read_file(entry.path() / "stat");
            // The state field comes after the last ')' and a space, because the command name in
            // parentheses may itself hold spaces or ')'. Zombies are passed over, since they only
            // need reaping.
            auto close = stat.rfind(')');
            if (close == std::string::npos || stat.substr(close + 2, 1) == "Z") {
                continue;
            }
            if (read_file(entry.path() / "cmdline").find(marker) != std::string::npos) {
                ::kill(pid, SIGKILL);
                found = true;
            }
        }
        // Reaps every child of ours that has already exited.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (!found) {
            return;
        }
        usleep(20'000);
    }
}

}  // namespace

Lab::Lab() {
    // mkdtemp fills in the XXXXXX in place, so pattern then holds the path it made.
    std::string pattern = (std::filesystem::temp_directory_path() / "kivo-vpn-lab-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("no lab directory");
    }
    root = pattern;
    // Children inherit these variables, and through them the fakes find their files and the lab
    // root.
    setenv("KIVO_WORKER_FAKES", KIVO_WORKER_FAKES, 1);
    setenv("KIVO_LAB", root.c_str(), 1);
    setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
    (void)lab_tool({"init", root.string()});
    platform.nmcli = (root / "bin" / "nmcli").string();
    platform.python = (root / "bin" / "python3").string();
    platform.path = (root / "bin").string();
    platform.nmcli_limit = std::chrono::seconds(10);
    platform.result_limit = std::chrono::seconds(30);
}

Lab::~Lab() {
    kill_leftovers(root);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

std::string Lab::lab_tool(std::vector<std::string> arguments) const {
    // Uses the system interpreter and a fixed PATH, so the lab's own fakes never stand in for
    // lab.py's tools.
    auto command = vpn::host("/usr/bin/python3", "/usr/bin:/bin");
    command.arg(KIVO_VPN_FAKES "/lab.py").args(arguments);
    auto finished = vpn::run_with_limit(std::move(command), lab_tool_limit, vpn::Capture::output);
    // A run that fails or exits nonzero throws, so the callers never see partial state.
    if (!finished || finished->exit_status != 0) {
        throw std::runtime_error("lab.py failed");
    }
    return finished->output;
}

void Lab::set(const json::Value& change) {
    (void)lab_tool({"set", root.string(), json::dump(change)});
}

json::Value Lab::state() const {
    // Output that does not parse gives a null Value.
    return json::parse(lab_tool({"state", root.string()})).value_or(json::Value());
}

// Joins the argv of each entry with the given mode by single spaces, one line per call.
std::vector<std::string> Lab::calls(std::string_view mode) const {
    std::vector<std::string> lines;
    auto entries = json::parse(lab_tool({"transcript", root.string()})).value_or(json::Value());
    for (const auto& entry : entries) {
        if (entry["mode"] != mode) {
            continue;
        }
        std::string line;
        for (const auto& argument : entry["argv"]) {
            line += (line.empty() ? "" : " ") + argument.get<std::string>();
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> Lab::every_argument() const {
    std::vector<std::string> arguments;
    auto entries = json::parse(lab_tool({"transcript", root.string()})).value_or(json::Value());
    for (const auto& entry : entries) {
        for (const auto& argument : entry["argv"]) {
            arguments.push_back(argument.get<std::string>());
        }
    }
    // The worker's arguments each end with a NUL. Text after the last NUL is not taken, and a
    // missing file adds nothing.
    auto worker = read_file(root / "python-argv");
    std::size_t start = 0;
    for (auto end = worker.find('\0'); end != std::string::npos; end = worker.find('\0', start)) {
        arguments.push_back(worker.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

// Marks the uuid as an active profile in the fake state.
void Lab::add_active_profile(std::string_view uuid) {
    json::Value profiles = json::Value::object();
    profiles[std::string(uuid)] = {{"active", true}};
    set({{"profiles", profiles}});
}

// A child that runs until it is killed; throws if it cannot start.
vpn::Child start_sleeper() {
    auto started = vpn::host("/bin/sleep").arg("600").spawn();
    if (!started) {
        throw std::runtime_error("no sleeper");
    }
    return std::move(*started);
}

vpn::Child start_exited() {
    auto started = vpn::host("/bin/true").spawn();
    if (!started) {
        throw std::runtime_error("no child");
    }
    siginfo_t info{};
    // Waits for the exit but leaves the child to be reaped by the code under test.
    waitid(P_PID, static_cast<id_t>(started->pid()), &info, WEXITED | WNOWAIT);
    return std::move(*started);
}

// True once the pid is no longer a child of ours that could still be reaped.
bool reaped(pid_t pid) {
    return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace kivo::testing
