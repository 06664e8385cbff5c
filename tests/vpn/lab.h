// A fake system for one VPN test: fake nmcli, systemd-run, systemctl, curl and ip sharing one
// simulated NetworkManager (the worker tests' fakes), a recording python3, and their transcript.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "vpn/host.h"
#include "vpn/session.h"

namespace kivo::testing {

class Lab {
public:
    Lab();
    ~Lab();
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    // Merges the members of `change` into the fakes' state (objects one level deep).
    void set(const json::Value& change);
    [[nodiscard]] json::Value state() const;
    // The recorded calls of callers in `mode` ("test" is the back end, "session" the worker),
    // each as its arguments joined by spaces.
    [[nodiscard]] std::vector<std::string> calls(std::string_view mode = "test") const;
    // Every recorded argument of every call, any caller, plus the worker's argument vectors.
    [[nodiscard]] std::vector<std::string> every_argument() const;

    // A profile the simulated NetworkManager lists as active.
    void add_active_profile(std::string_view uuid);

    std::filesystem::path root;
    vpn::Platform platform;

private:
    [[nodiscard]] std::string lab_tool(std::vector<std::string> arguments) const;
};

// A stand-in worker: a process that runs until killed.
[[nodiscard]] vpn::Child start_sleeper();
// A stand-in worker that has already exited, not yet reaped.
[[nodiscard]] vpn::Child start_exited();
// True when `pid` is no child of ours any more (it was reaped).
[[nodiscard]] bool reaped(pid_t pid);

inline constexpr std::string_view test_uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

}  // namespace kivo::testing
