// The one request the loopback listener waits for, judged from its bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::browser_login {

// More than this is never buffered, and a request that needs more is refused.
inline constexpr std::size_t max_request_bytes = 8191;

struct Verdict {
    enum class Kind { code, denial, not_found, bad_request };
    Kind kind = Kind::bad_request;
    std::string code;  // the authorisation code when `kind` is code

    friend bool operator==(const Verdict&, const Verdict&) = default;
};

// Classifies the bytes read from one connection: the provider's redirect back to
// "http://127.0.0.1:<port>/oauth/callback" with `state` and a code or "error=access_denied"; any
// other path is not found; everything else, including a request that is too long, not UTF-8, or
// carries any other query name, is a bad request.
[[nodiscard]] Verdict classify(std::string_view request, std::string_view state,
                               std::uint16_t port);

}  // namespace kivo::browser_login
