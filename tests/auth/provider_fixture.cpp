/*
 * Runs the Python provider simulator as a child process and talks to its HTTP control port through
 * libcurl. The constructor makes a temporary state directory, spawns the script with it, then
 * polls for ready.json, which gives the HTTPS origin, the CA file and the control port. The
 * destructor stops the child and deletes the directory. Every scripting or query call goes through
 * control(), which aborts the program on a transport error or a non-2xx answer. sim() keeps one
 * function-static instance, so the child starts on first use and is stopped at exit.
 */
#include "provider_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <curl/curl.h>

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace kivo::testing {

namespace {

// Aborting instead of throwing stops the program even when the failure happens inside the static
// instance's constructor.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "provider simulator: %s\n", message.c_str());
    std::abort();
}

// libcurl write callback; returning the full byte count accepts every chunk, and a smaller value
// would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

ProviderSim::ProviderSim() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char dir_template[] = "/tmp/kivo-provider-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        fail("cannot make a state directory");
    }
    state_dir_ = dir_template;
    std::string python = "/usr/bin/python3";
    std::string script = std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/provider_sim.py";
    std::string flag = "--state-dir";
    // posix_spawn needs non-const char* arguments; the strings stay alive until the call returns.
    char* argv[] = {python.data(), script.data(), flag.data(), state_dir_.data(), nullptr};
    if (posix_spawn(&pid_, python.c_str(), nullptr, nullptr, argv, environ) != 0) {
        fail("cannot start " + script);
    }
    const auto ready_file = std::filesystem::path(state_dir_) / "ready.json";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::optional<json::Value> ready;
    // Each pass checks the 30 s deadline and whether the child has died, then tries the file. A
    // missing or half-written ready.json fails to open or parse and is retried after 20 ms.
    while (!ready) {
        if (std::chrono::steady_clock::now() > deadline) {
            fail("not ready after 30 s");
        }
        // WNOHANG returns the pid only once the child has exited; clearing pid_ keeps the
        // destructor from signalling or waiting on a reaped process.
        if (int status = 0; waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            fail("exited before it was ready");
        }
        std::ifstream in(ready_file);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            ready = json::parse(text.str());
        }
        if (!ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    origin_ = (*ready)["origin"].get<std::string>();
    ca_ = (*ready)["ca"].get<std::string>();
    control_url_ = "http://127.0.0.1:" + std::to_string((*ready)["control_port"].get<int>());
}

ProviderSim::~ProviderSim() {
    // SIGTERM, then a blocking waitpid so the child is reaped before the directory is removed.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(state_dir_, ignored);
}

auth::ApiConfig ProviderSim::api() const {
    auth::ApiConfig config;
    config.origin = origin_;
    config.ca_file = ca_;
    return config;
}

json::Value ProviderSim::control(const std::string& method, const std::string& path,
                                 const std::string& body) {
    CURL* curl = curl_easy_init();
    std::string answer;
    std::string url = control_url_ + path;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Bypasses any proxy from the environment so the loopback control port is reached directly.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // Only POST sets the JSON header and body; GET sends neither, but the header list is freed
    // either way.
    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    }
    CURLcode result = curl_easy_perform(curl);
    long status = 0;
    // The status stays 0 when no response arrived, so it also fails the 2xx range check.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK || status < 200 || status > 299) {
        fail("control " + method + " " + path + " failed: " + answer);
    }
    auto parsed = json::parse(answer);
    // An empty or non-JSON answer gives a default Value instead of aborting.
    return parsed ? *parsed : json::Value();
}

void ProviderSim::script(const json::Value& answer) {
    control("POST", "/script", json::dump(answer));
}

json::Value ProviderSim::requests() {
    return control("GET", "/requests", "");
}

ProviderSim& sim() {
    static ProviderSim instance;
    return instance;
}

json::Value ProviderSim::requests(std::string_view path) {
    json::Value found = json::Value::array();
    // Filters the full request log locally, keeping the recorded order.
    for (const auto& request : requests()) {
        if (request["path"] == path) {
            found.push_back(request);
        }
    }
    return found;
}

std::string ProviderSim::token(std::string_view kind, std::string_view chosen) {
    json::Value ask = {{"kind", kind}};
    // With no chosen token the simulator picks one itself.
    if (!chosen.empty()) {
        ask["token"] = chosen;
    }
    return control("POST", "/token", json::dump(ask))["token"].get<std::string>();
}

void ProviderSim::reset() {
    control("POST", "/reset", "{}");
}

}  // namespace kivo::testing
