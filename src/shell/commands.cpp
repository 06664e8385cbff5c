/*
 * Declares every page command in one table: its name, its typed arguments, whether it runs on the
 * main thread or the blocking pool, how its failures are shaped, the sentence used when it does
 * not complete, and its body. Bodies call into sign-in, account, browser sign-in, VPN and
 * external-open code. They share one account context and the device's WireGuard keyring items,
 * each built once as function-local statics. Overloaded answer helpers turn each kind of result
 * into an Answer. API errors become ApiError JSON, plain string errors become JSON strings, and a
 * VPN status is sent as its dumped JSON form.
 */
#include "shell/commands.h"

#include "auth/account.h"
#include "auth/capabilities.h"
#include "auth/locations.h"
#include "auth/login.h"
#include "auth/logout.h"
#include "auth/token_store.h"
#include "browser_login/flow.h"
#include "shell/open_external.h"
#include "vpn/connect.h"
#include "vpn/session.h"
#include "wireguard/payload.h"

namespace kivo::shell {

namespace {

// The provider and keyring item of the running program. Both are immutable after construction,
// so command bodies on any thread may share them.
auth::AuthContext account_context() {
    // Function-local statics are initialised once, even when several pool threads call this at the
    // same moment.
    static const auth::ApiConfig api;
    static auth::UbuntuKeyring keyring;
    // The context refers to the statics above, so every command uses the same provider and keyring
    // item.
    return {api, keyring};
}

// The device's WireGuard items in the same keyring, shared like the account context.
ApiResult<json::Value> wireguard_payload(const json::Value& document, std::int64_t location_id) {
    // One keyring item per account name, created on first use and kept for the program's lifetime.
    static auth::UbuntuKeyring private_key{std::string(wireguard::private_key_account)};
    static auth::UbuntuKeyring device_id{std::string(wireguard::device_id_account)};
    // The platform comes from the installed VPN, the same one connect and disconnect are given.
    const wireguard::WireGuardContext context{vpn::installed().platform, private_key, device_id,
                                              account_context()};
    return wireguard::payload(context, document, location_id);
}

// The value is dumped to JSON text on success; an error keeps its ApiError form.
Answer answer(ApiResult<json::Value> result) {
    return result ? Answer::success(*result) : Answer::error(result.error());
}

// A result without a value resolves the page's promise with null.
Answer answer(ApiResult<void> result) {
    return result ? Answer::success(json::Value(nullptr)) : Answer::error(result.error());
}

// Signing out stops a pending browser sign-in and the VPN before the account's part takes
// AUTH_LOCK: the sign-in may hold that lock in its exchange until it sees the cancel, and the VPN
// is taken down under SESSION, which comes before AUTH_LOCK.
ApiResult<void> sign_out() {
    // The string errors of these steps are wrapped as client errors, and sign-out stops at the
    // first failing step. If the VPN cannot be taken down, the account is therefore not logged
    // out.
    if (auto cancelled = browser_login::auth_browser_cancel(); !cancelled) {
        return std::unexpected(ApiError::client(cancelled.error()));
    }
    if (auto disconnected = vpn::disconnect(vpn::installed()); !disconnected) {
        return std::unexpected(ApiError::client(disconnected.error()));
    }
    return auth::logout(account_context());
}

// Both status overloads send the same JSON on success. They differ only in the error form:
// ApiError here, a plain sentence below for text-shaped commands.
Answer answer(ApiResult<vpn::Status> result) {
    return result ? Answer::success(json::dump(vpn::to_json(*result)))
                  : Answer::error(result.error());
}

Answer answer(std::expected<vpn::Status, std::string> result) {
    return result ? Answer::success(json::dump(vpn::to_json(*result)))
                  : Answer::error_text(result.error());
}

}  // namespace

// Argument indexes in each body follow the order of its .args list. Blocking-pool bodies answer
// with incomplete_sentence when they throw, while main-thread entries leave it empty.
std::vector<Command> command_table() {
    return {
        {
            .name = "auth_login",
            .args = {{"email", ArgType::text}, {"password", ArgType::text}},
            .placement = Placement::blocking_pool,
            .error_shape = ErrorShape::api_error,
            .incomplete_sentence = "Sign-in could not be completed.",
            .body =
                [](const Args& args) {
                    // text(0) is the email and text(1) the password, following the .args order.
                    return answer(auth::login(account_context(), args.text(0), args.text(1)));
                },
        },
        {
            .name = "auth_restore",
            .args = {},
            .placement = Placement::blocking_pool,
            .error_shape = ErrorShape::api_error,
            .incomplete_sentence = "Could not restore your session.",
            .body = [](const Args&) { return answer(auth::restore(account_context())); },
        },
        {
            .name = "auth_account",
            .args = {},
            .placement = Placement::blocking_pool,
            .error_shape = ErrorShape::api_error,
            .incomplete_sentence = "Could not load your account.",
            .body = [](const Args&) { return answer(auth::account(account_context())); },
        },
        {
            .name = "auth_locations",
            .args = {},
            .placement = Placement::blocking_pool,
            .error_shape = ErrorShape::api_error,
            .incomplete_sentence = "Could not load locations.",
            .body =
                [](const Args&) {
                    // The full locations document stays on this side; only its public form reaches
                    // the page.
                    auto full = auth::locations(account_context());
                    if (!full) {
                        return Answer::error(full.error());
                    }
                    return Answer::success(auth::public_locations(std::move(*full)));
                },
        },
        {
            .name = "auth_logout",
            .args = {},
            .placement = Placement::blocking_pool,
            .error_shape = ErrorShape::api_error,
            .incomplete_sentence = "Could not sign out.",
            .body = [](const Args&) { return answer(sign_out()); },
        },
        {
            .name = "auth_browser_login",
            .args = {{"provider", ArgType::text}},
            .placement = Placement::blocking_pool,
            .error_shape = ErrorShape::api_error,
            .incomplete_sentence = "Browser sign-in failed.",
            .body =
                [](const Args& args) {
                    // The external opener is handed to the flow, which uses it to show the
                    // provider's sign-in page.
                    const browser_login::BrowserLogin login{account_context(), open_external, {}};
                    return answer(browser_login::start(login, args.text(0)));
                },
        },
        {
            .name = "auth_browser_cancel",
            .args = {},
            .placement = Placement::main_thread,
            .error_shape = ErrorShape::text,
            .incomplete_sentence = {},
            .body =
                [](const Args&) {
                    // The same cancel that sign_out runs first, here answered with a plain
                    // sentence.
                    auto cancelled = browser_login::auth_browser_cancel();
                    return cancelled ? Answer::success(json::Value(nullptr))
                                     : Answer::error_text(cancelled.error());
                },
        },
        {
            .name = "auth_capabilities",
            .args = {},
            .placement = Placement::main_thread,
            .error_shape = ErrorShape::text,
            .incomplete_sentence = {},
            .body = [](const Args&) { return Answer::success(auth::capabilities_json()); },
        },
        {
            .name = "auth_login_diagnostics",
            .args = {},
            .placement = Placement::main_thread,
            .error_shape = ErrorShape::text,
            .incomplete_sentence = {},
            .body = [](const Args&) { return Answer::success(auth::last_login_diagnostics()); },
        },
        {
            .name = "vpn_connect",
            .args = {{"locationId", ArgType::integer}, {"protocol", ArgType::text}},
            .placement = Placement::blocking_pool,
            .error_shape = ErrorShape::api_error,
            .incomplete_sentence = "VPN worker failed.",
            .body =
                [](const Args& args) {
                    // Locations are fetched through this callable, so connect loads them only
                    // after its own checks pass.
                    auto full_locations = [] { return auth::locations(account_context()); };
                    // integer(0) is locationId and text(1) the protocol; the protocol name itself
                    // is checked inside connect.
                    return answer(vpn::connect(vpn::installed(), full_locations, wireguard_payload,
                                               args.integer(0), args.text(1)));
                },
        },
        {
            .name = "vpn_status",
            .args = {},
            .placement = Placement::blocking_pool,
            .error_shape = ErrorShape::text,
            .incomplete_sentence = "VPN worker failed.",
            .body = [](const Args&) { return answer(vpn::status(vpn::installed())); },
        },
        {
            .name = "vpn_disconnect",
            .args = {},
            .placement = Placement::blocking_pool,
            .error_shape = ErrorShape::text,
            .incomplete_sentence = "VPN worker failed.",
            .body = [](const Args&) { return answer(vpn::disconnect(vpn::installed())); },
        },
        {
            .name = "open_external",
            .args = {{"url", ArgType::text}},
            .placement = Placement::main_thread,
            .error_shape = ErrorShape::text,
            .incomplete_sentence = {},
            .body =
                [](const Args& args) {
                    // open_external applies its own allow-list, so the page cannot open just any
                    // address.
                    auto opened = open_external(args.text(0));
                    return opened ? Answer::success(json::Value(nullptr))
                                  : Answer::error_text(opened.error());
                },
        },
    };
}

}  // namespace kivo::shell
