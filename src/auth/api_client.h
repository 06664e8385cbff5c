// HTTPS to the provider: the client with the program's fixed settings, response decoding, and
// authorized reads of account data with the stored session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/api_error.h"
#include "core/json.h"
#include "kivo/build_config.h"

namespace kivo::auth {

class TokenStore;

inline constexpr std::string_view user_agent = "VPN-Kivo-Ubuntu/0.1.31";
inline constexpr std::string_view not_reachable_message =
    "VPN Kivo is not reachable. Please check your connection.";

// Where and how the provider is reached. The shipped program only ever uses the defaults; tests
// point it at the provider simulator and shorten the limits.
struct ApiConfig {
    std::string origin{build::web_origin};
    std::optional<std::string> ca_file;  // default: the system's trust store
    std::chrono::milliseconds response_limit{25'000};
    std::chrono::milliseconds body_limit{25'000};
};

struct HttpResponse {
    std::uint16_t status = 0;
    std::optional<std::string> body;  // nothing when the body could not be read in full, in time
    // The final response's first Retry-After value, without the blanks around it.
    std::optional<std::string> retry_after;
};

// One client per provider operation, dropped afterwards: no connection outlives it.
class HttpClient {
public:
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Nothing when no response arrived (name resolution, connection, TLS, time limit).
    // `bearer` empty: no Authorization header. `json_body`: sent as application/json.
    [[nodiscard]] std::optional<HttpResponse> get(std::string_view path, std::string_view bearer);
    [[nodiscard]] std::optional<HttpResponse> post(std::string_view path,
                                                   const std::optional<std::string>& json_body,
                                                   std::string_view bearer);
    [[nodiscard]] const ApiConfig& config() const { return config_; }

private:
    friend ApiResult<HttpClient> client(const ApiConfig& config);
    struct Handle;
    HttpClient(ApiConfig config, std::unique_ptr<Handle> handle);
    std::optional<HttpResponse> perform(std::string_view path,
                                        const std::optional<std::string>* body,
                                        std::string_view bearer);

    ApiConfig config_;
    std::unique_ptr<Handle> handle_;
};

// Fails with "Could not prepare the API connection." when the HTTP library cannot be set up.
[[nodiscard]] ApiResult<HttpClient> client(const ApiConfig& config);

// 2xx: the body as JSON, or "The server did not return valid JSON."; any other status: failure()
// of that status and body with `secret` redacted.
[[nodiscard]] ApiResult<json::Value> decode(const HttpResponse& response, std::string_view secret);

// GET of one of the account paths with the stored bearer token. A 401 removes the stored session.
// Callers hold AUTH_LOCK.
[[nodiscard]] ApiResult<json::Value> authorized_get_at(const ApiConfig& config, TokenStore& store,
                                                       std::string_view path);

}  // namespace kivo::auth
