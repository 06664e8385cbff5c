// The signed-in session's one home: an item in the desktop's Secret Service keyring, and the rules
// for the text stored in it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/api_error.h"

namespace kivo::auth {

// One keyring item. Errors are plain sentences for the user; a caller whose errors are ApiErrors
// turns one into ApiError::client. The operations take none of their callers' locks: sequences
// that read and then act on the item hold AUTH_LOCK around them.
class TokenStore {
public:
    virtual ~TokenStore() = default;

    // The stored text, or nothing when no item exists. A locked keyring is a read failure even
    // when it holds no item, unless the user unlocks it when asked.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> get() = 0;
    // Creates the item or replaces its secret.
    [[nodiscard]] virtual std::expected<void, std::string> set(std::string_view text) = 0;
    // Removes the item; a missing item is success.
    [[nodiscard]] virtual std::expected<void, std::string> remove() = 0;

protected:
    TokenStore() = default;
    TokenStore(const TokenStore&) = default;
    TokenStore& operator=(const TokenStore&) = default;
};

inline constexpr std::string_view access_token_account = "access-token";

inline constexpr std::string_view keyring_unavailable = "Ubuntu keyring is unavailable.";
inline constexpr std::string_view keyring_read_failed =
    "Could not read the Ubuntu keyring. Please unlock it.";
inline constexpr std::string_view keyring_write_failed =
    "Sign-in was not saved. Please unlock the Ubuntu keyring.";
inline constexpr std::string_view keyring_delete_failed =
    "The session could not be removed from the Ubuntu keyring. Please unlock it and try again.";

// The item with attributes `service` = the application identifier and `username` = `account`, in
// the Secret Service of the session bus. All instances share one connection to the service, opened
// on first use and again after a failure or a restart of the keyring daemon; every operation looks
// the item up afresh and waits as long as an unlock prompt is on screen. Calls from all instances
// are serialised.
class UbuntuKeyring final : public TokenStore {
public:
    explicit UbuntuKeyring(std::string account = std::string(access_token_account));

    [[nodiscard]] std::expected<std::optional<std::string>, std::string> get() override;
    [[nodiscard]] std::expected<void, std::string> set(std::string_view text) override;
    [[nodiscard]] std::expected<void, std::string> remove() override;

private:
    class Entry;
    // A handle on the item, or keyring_unavailable when the Secret Service cannot be reached.
    [[nodiscard]] std::expected<Entry, std::string> entry() const;

    std::string account_;
};

// 1 to 4096 bytes of UTF-8 without white space (Unicode White_Space) or control characters.
[[nodiscard]] bool usable_token(std::string_view token);

struct SessionToken {
    std::string token;
    // Made by browser sign-in rather than the password form.
    bool native = false;

    friend bool operator==(const SessionToken&, const SessionToken&) = default;
};

// Reads a stored text: either a bare token, or {"kind":"native","token":…,"razOzorSession":1}.
// Anything unusable is the session-expired error, never a parse message.
[[nodiscard]] ApiResult<SessionToken> session_token(std::string_view stored);

// The bearer token of the session in `store`: a read failure is a client error with its sentence,
// no item or an unusable one is the session-expired error.
[[nodiscard]] ApiResult<std::string> stored_token(TokenStore& store);

// The stored text of a browser session: {"kind":"native","token":…,"razOzorSession":1}, compact.
[[nodiscard]] std::string native_session_text(std::string_view token);

}  // namespace kivo::auth
