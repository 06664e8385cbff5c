/*
 * Checks logout in one table of cases. Each case seeds a FakeStore with a stored session of one
 * form, can script the simulator's answer to the revoke POST, and can inject store read or remove
 * errors. It then checks the returned error, whether the stored item was removed or left exactly
 * as it was, and the revoke requests the simulator recorded. The cases show the split: only a
 * browser ("native") record leads to a revoke request, while password sessions, an empty store and
 * unreadable text are cleared locally without any request.
 */
#include "auth/logout.h"

#include <gtest/gtest.h>

#include "auth/token_store.h"
#include "fake_store.h"
#include "provider_fixture.h"

namespace kivo::auth {
namespace {

using json::Value;
using kivo::testing::FakeStore;
using kivo::testing::sim;

// The revoke endpoint, used both to route the scripted answer and to check the recorded request.
constexpr std::string_view logout_path = "/api/v1/auth/native/logout";

TEST(Logout, EveryOutcome) {
    const char* unconfirmed = "The server could not confirm sign-out. Please try again.";
    const char* offline = "Could not revoke the app session. Please retry sign-out when online.";
    struct Case {
        const char* name;
        std::string kind;  // "native", "password", "none", or the stored text itself
        Value revoke;      // scripted answer to the revoke; null: the simulator's own
        std::optional<std::string> get_error, remove_error;
        std::optional<std::string> error;
        bool removed;
        // How many requests the simulator must have recorded for the case; the table only uses 0
        // or 1.
        int revokes;
    };
    // A 401 counts as signed out and the item is removed, while 200, 302 and 500 leave it in place
    // with the unconfirmed message. A closed connection gives the offline message. A read error
    // stops the case before any request, but a remove error comes only after the revoke was sent.
    const Case cases[] = {
        {"signed out already", "none", nullptr, {}, {}, {}, true, 0},
        {"password session", "password", nullptr, {}, {}, {}, true, 0},
        {"browser session revoked", "native", nullptr, {}, {}, {}, true, 1},
        {"browser session already invalid", "native", {{"status", 401}}, {}, {}, {}, true, 1},
        {"revoke answers 200",
         "native",
         {{"status", 200}, {"body", Value::object()}},
         {},
         {},
         unconfirmed,
         false,
         1},
        {"revoke answers 302",
         "native",
         {{"status", 302}, {"headers", {{"Location", "https://elsewhere.example/"}}}},
         {},
         {},
         unconfirmed,
         false,
         1},
        {"revoke answers 500", "native", {{"status", 500}}, {}, {}, unconfirmed, false, 1},
        {"offline", "native", {{"close", true}}, {}, {}, offline, false, 1},
        {"unusable stored text", "tok with spaces", nullptr, {}, {}, {}, true, 0},
        {"broken browser record", R"({"kind":"native")", nullptr, {}, {}, {}, true, 0},
        {"locked keyring before the request",
         "native",
         nullptr,
         "Could not read the Ubuntu keyring. Please unlock it.",
         {},
         "Could not read the Ubuntu keyring. Please unlock it.",
         false,
         0},
        {"locked keyring after the revoke",
         "native",
         nullptr,
         {},
         std::string(keyring_delete_failed),
         std::string(keyring_delete_failed),
         false,
         1},
        {"password session, keyring removal fails",
         "password",
         nullptr,
         {},
         std::string(keyring_delete_failed),
         std::string(keyring_delete_failed),
         false,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting per case clears earlier scripts and recorded requests, so the count checked
        // below covers only this case.
        sim().reset();
        FakeStore store;
        std::string token;
        // Only a native token is wrapped by native_session_text; a password token is stored bare,
        // and any other kind except "none" is stored verbatim as the item text.
        if (c.kind == "native" || c.kind == "password") {
            token = sim().token(c.kind);
            store.item = c.kind == "native" ? native_session_text(token) : token;
        } else if (c.kind != "none") {
            store.item = c.kind;
        }
        // Snapshot used when removal is not expected: the item must then be unchanged, byte for
        // byte.
        const auto before = store.item;
        // With no scripted answer the simulator answers the revoke itself, which the "browser
        // session revoked" case expects to succeed.
        if (!c.revoke.is_null()) {
            Value scripted = c.revoke;
            scripted["method"] = "POST";
            scripted["path"] = logout_path;
            sim().script(scripted);
        }
        store.get_error = c.get_error;
        store.remove_error = c.remove_error;
        ApiConfig api = sim().api();

        auto result = logout({api, store});

        if (c.error) {
            EXPECT_EQ(result.error(), ApiError::client(*c.error));
        } else {
            EXPECT_TRUE(result) << result.error().message;
        }
        // Removal means the optional item is empty, not an empty string.
        EXPECT_EQ(store.item, c.removed ? std::nullopt : before);
        auto requests = sim().requests();
        // ASSERT ends the case before requests[0] is read when the count differs.
        ASSERT_EQ(requests.size(), static_cast<std::size_t>(c.revokes));
        if (c.revokes == 1) {
            EXPECT_EQ(requests[0]["method"], "POST");
            EXPECT_EQ(requests[0]["path"], logout_path);
            EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer " + token);
            EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
            // The revoke POST carries no payload: an empty body and no content-type header.
            EXPECT_FALSE(requests[0]["headers"].contains("content-type"));
            EXPECT_EQ(requests[0]["body"], "");
        }
    }
}

}  // namespace
}  // namespace kivo::auth
