// The provider simulator (tests/fixtures/provider_sim.py) as a C++ test fixture: started once per
// test program, scripted and read back through its control port.
#pragma once

#include <sys/types.h>

#include <string>

#include "auth/api_client.h"
#include "core/json.h"

namespace kivo::testing {

class ProviderSim {
public:
    // Starts the simulator; every failure aborts the test program with a message.
    ProviderSim();
    ~ProviderSim();
    ProviderSim(const ProviderSim&) = delete;
    ProviderSim& operator=(const ProviderSim&) = delete;

    // An API configuration that reaches the simulator and trusts its CA.
    [[nodiscard]] auth::ApiConfig api() const;
    [[nodiscard]] const std::string& origin() const { return origin_; }

    // Queues one scripted answer: {"method","path","status","headers","body"|"body_text",
    // "delay","body_delay","hang","close","times"}.
    void script(const json::Value& answer);
    // Every request the HTTPS side received since the last reset, in order.
    [[nodiscard]] json::Value requests();
    // The requests to `path` only.
    [[nodiscard]] json::Value requests(std::string_view path);
    // A new session of the demo account ("password" or "native"), optionally with a chosen token.
    [[nodiscard]] std::string token(std::string_view kind, std::string_view chosen = {});
    void reset();

private:
    json::Value control(const std::string& method, const std::string& path,
                        const std::string& body);

    pid_t pid_ = -1;
    std::string state_dir_;
    std::string origin_;
    std::string ca_;
    std::string control_url_;
};

// The simulator of this test program, started on first use and stopped at exit.
[[nodiscard]] ProviderSim& sim();

}  // namespace kivo::testing
