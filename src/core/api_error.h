// The one error record every failing account, sign-in and connect command hands the page.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo {

struct ApiError {
    std::string kind;
    std::optional<std::uint16_t> status;
    std::string message;
    // Field name -> messages, in ascending byte order of the name.
    std::map<std::string, std::vector<std::string>> errors;

    // A failure the back end found itself: the text is kept exactly, never cleaned or shortened.
    [[nodiscard]] static ApiError client(std::string message);

    friend bool operator==(const ApiError&, const ApiError&) = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// A failed result with the client error of `sentence`, for `return client_failure("…");`.
[[nodiscard]] inline std::unexpected<ApiError> client_failure(std::string_view sentence) {
    return std::unexpected(ApiError::client(std::string(sentence)));
}

inline constexpr std::string_view session_expired_message =
    "Your session has expired. Please sign in again.";

// The error returned whenever no usable session is stored: failure(401, null, {}).
[[nodiscard]] ApiError session_expired();

// Turns a provider response that did not succeed into an ApiError. `body` is null when the
// response had no JSON body.
[[nodiscard]] ApiError failure(std::uint16_t status, const nlohmann::json& body,
                               const std::vector<std::string_view>& secrets);

// Makes server text safe to show: secrets redacted, control characters (except line feed)
// removed, at most 1000 characters kept.
[[nodiscard]] std::string clean(std::string_view text,
                                const std::vector<std::string_view>& secrets);

// {"kind":…,"status":…,"message":…,"errors":{…}} with the members in exactly that order.
[[nodiscard]] std::string to_json_text(const ApiError& error);

}  // namespace kivo
