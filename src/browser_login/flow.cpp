/*
 * Runs one browser sign-in. start refuses while COOLDOWN lies in the future, then claims PENDING
 * with a fresh cancel flag that AttemptGuard releases on every exit. It opens a listener on a
 * system-chosen loopback port, builds the authorize URL from random state and PKCE verifier
 * values, opens the browser, waits for the callback code, and hands it to auth::native_exchange
 * together with throttle_for. auth_browser_cancel only sets the pending flag; the attempt itself
 * notices it and ends.
 */
#include "browser_login/flow.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

#include "auth/native_exchange.h"
#include "core/descriptor.h"
#include "core/random.h"
#include "kivo/build_config.h"

namespace kivo::browser_login {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 3> providers = {"google", "amazon", "apple"};

// application/x-www-form-urlencoded, as URL query pairs are serialised.
void append_form_encoded(std::string& out, std::string_view text) {
    // Letters, digits and "*-._" pass unchanged, a space becomes "+", and every other byte becomes
    // uppercase %XX. For example "a b/c~" gives "a+b%2Fc%7E".
    constexpr std::string_view hex = "0123456789ABCDEF";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
}

// The origin is compiled in and checked by the build; this only refuses what could never form a
// URL with our path.
bool usable_origin(std::string_view origin) {
    constexpr std::string_view scheme = "https://";
    return origin.starts_with(scheme) && origin.size() > scheme.size() &&
           origin.find_first_of("/?#", scheme.size()) == std::string_view::npos;
}

// A TCP socket listening on 127.0.0.1 at a port the system picks.
std::expected<Descriptor, std::string_view> open_listener() {
    constexpr std::string_view failed = "Could not open a local sign-in callback.";
    // SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
    Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        return std::unexpected(failed);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; start reads the chosen port back with getsockname.
    address.sin_port = 0;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), SOMAXCONN) != 0) {
        return std::unexpected(failed);
    }
    return socket;
}

}  // namespace

AttemptGuard::~AttemptGuard() {
    if (auto slot = PENDING.lock()) {
        (*slot)->reset();
    }
}

std::string random() {
    std::array<std::uint8_t, 32> bytes{};
    // 256 bits encode to 43 characters of unpadded URL-safe Base64.
    random_bytes(bytes);
    return base64_encode(bytes, Base64Alphabet::url_safe, Base64Padding::without);
}

ApiResult<std::string> authorize_url(std::string_view origin, std::string_view provider,
                                     std::string_view redirect_uri, std::string_view state,
                                     std::string_view code_verifier) {
    // The provider must match one of the three names exactly, including case.
    if (std::find(providers.begin(), providers.end(), provider) == providers.end()) {
        return client_failure("Unsupported sign-in provider.");
    }
    if (!usable_origin(origin)) {
        return client_failure("Could not prepare browser sign-in.");
    }
    // The URL carries only the challenge; the verifier goes later to the exchange.
    const std::string challenge =
        base64_encode(sha256(code_verifier), Base64Alphabet::url_safe, Base64Padding::without);
    const std::array<std::pair<std::string_view, std::string_view>, 7> pairs = {{
        {"client_id", build::client_id},
        {"provider", provider},
        {"response_type", "code"},
        {"redirect_uri", redirect_uri},
        {"state", state},
        {"code_challenge", challenge},
        {"code_challenge_method", "S256"},
    }};
    std::string url(origin);
    url += "/oauth/native/authorize";
    char separator = '?';
    for (const auto& [key, value] : pairs) {
        url += separator;
        append_form_encoded(url, key);
        url += '=';
        append_form_encoded(url, value);
        separator = '&';
    }
    return url;
}

std::expected<void, std::string> auth_browser_cancel() {
    auto slot = PENDING.lock();
    if (!slot) {
        return std::unexpected(std::string(busy));
    }
    // The release store pairs with whoever reads the flag. When no attempt is pending, the call
    // still succeeds.
    if (**slot) {
        (**slot)->store(true, std::memory_order_release);
    }
    return {};
}

void throttle_for(std::uint64_t seconds) {
    // Nobody asks for more than an hour; the cap only keeps the sum far from overflowing.
    constexpr std::uint64_t cap = 366ULL * 24 * 3600;
    if (auto slot = COOLDOWN.lock()) {
        **slot =
            Clock::now() + std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, cap)));
    }
}

ApiResult<json::Value> start(const BrowserLogin& login, std::string_view provider) {
    {
        auto cooldown = COOLDOWN.lock();
        if (!cooldown) {
            return client_failure(busy);
        }
        // An unset or past instant lets the attempt proceed.
        if (**cooldown && Clock::now() < ***cooldown) {
            return client_failure("Please wait before starting another browser sign-in.");
        }
    }
    CancelFlag cancel = new_cancel_flag();
    {
        auto slot = PENDING.lock();
        if (!slot) {
            return client_failure(busy);
        }
        if (**slot) {
            return client_failure("A browser sign-in is already in progress.");
        }
        **slot = cancel;
    }
    // The guard is built only after the claim. Returns above it never claimed the slot, while
    // every return below empties it.
    AttemptGuard guard;

    auto listener = open_listener();
    if (!listener) {
        return client_failure(listener.error());
    }
    sockaddr_in local{};
    socklen_t local_size = sizeof local;
    if (::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
        return client_failure("Local callback is unavailable.");
    }
    const std::string redirect_uri =
        "http://127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + "/oauth/callback";
    const std::string state = random();
    const std::string code_verifier = random();
    auto url =
        authorize_url(login.account.api.origin, provider, redirect_uri, state, code_verifier);
    if (!url) {
        return std::unexpected(url.error());
    }
    if (auto opened = login.open_browser(*url); !opened) {
        return client_failure(opened.error());
    }
    auto code = wait(listener->get(), state, cancel, login.limits);
    if (!code) {
        return std::unexpected(code.error());
    }
    listener->reset();
    // A cancel can arrive after wait returned a code, so it is checked again before the code is
    // spent.
    if (is_set(cancel)) {
        return client_failure("Browser sign-in was cancelled.");
    }
    // throttle_for lets a 429 during the exchange set COOLDOWN for the next attempt.
    return auth::native_exchange(login.account, {*code, redirect_uri, code_verifier}, cancel,
                                 throttle_for);
}

}  // namespace kivo::browser_login
