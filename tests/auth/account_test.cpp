/*
 * Tests restore, account and locations against the shared scripted provider simulator, with a
 * FakeStore standing in for the keyring item that holds the session. SetUp resets the simulator,
 * and answer() queues one reply for each GET a test expects. Each call under test gets an
 * AuthContext built from the simulator's config and the fake store. The tests then check the
 * returned value or ApiError, the stored item and the requests the simulator recorded. Whether the
 * stored item is a plain token or a browser session text decides which endpoint is expected and
 * which fields the result carries.
 */
#include "auth/account.h"
#include "auth/locations.h"
#include "auth/token_store.h"

#include <gtest/gtest.h>

#include "fake_store.h"
#include "provider_fixture.h"

namespace kivo::auth {
namespace {

using json::Value;
using kivo::testing::FakeStore;
using kivo::testing::sim;

class AccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The simulator is shared by every test, so its scripted answers and recorded requests are
        // cleared before each one.
        sim().reset();
        api = sim().api();
    }
    // Queues one reply that the simulator gives to a GET on path, with the given status and JSON
    // body.
    void answer(const char* path, int status, Value body) {
        sim().script(
            {{"method", "GET"}, {"path", path}, {"status", status}, {"body", std::move(body)}});
    }
    // Pairs the simulator's config with the fake store, so the calls under test read and remove
    // the same item the test sets.
    AuthContext context() { return {api, store}; }
    ApiConfig api;
    FakeStore store;
};

// Provider-shaped user with snake_case keys and a password; the expectations below show the keys
// in camelCase and the password dropped.
const Value provider_user = {{"id", 4}, {"public_id", "P-4"}, {"vpn_id", 7}, {"password", "hash"}};

// A plain token: restore adds accessToken and apiOrigin to the renamed user fields, while account
// returns only id, publicId and vpnId. Both calls send a GET to /api/user, so two answers are
// queued, and two requests are recorded with the stored token as a bearer header.
TEST_F(AccountTest, RestoreAPasswordSession) {
    store.item = "tok-p";
    answer("/api/user", 200, provider_user);
    EXPECT_EQ(*restore(context()), Value({{"id", 4},
                                          {"publicId", "P-4"},
                                          {"vpnId", 7},
                                          {"accessToken", "tok-p"},
                                          {"apiOrigin", api.origin}}));
    answer("/api/user", 200, provider_user);
    EXPECT_EQ(*account(context()), Value({{"id", 4}, {"publicId", "P-4"}, {"vpnId", 7}}));
    auto requests = sim().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer tok-p");
}

TEST_F(AccountTest, RestoreABrowserSession) {
    // native_session_text wraps the token so that the stored item reads as a browser session
    // rather than a plain token.
    store.item = native_session_text("tok-n");
    const Value session = {{"user", {{"id", 4}, {"publicId", "P-4"}, {"accessToken", "x"}}},
                           {"expires_at", "2027"}};
    answer("/api/v1/auth/native/session", 200, session);
    // The record drops the session user's id and accessToken, fills vpnId with 1 because the
    // session has none, and adds sessionType and the session's expires_at as expiresAt.
    EXPECT_EQ(*restore(context()), Value({{"publicId", "P-4"},
                                          {"vpnId", 1},
                                          {"apiOrigin", api.origin},
                                          {"sessionType", "native"},
                                          {"expiresAt", "2027"}}));
    EXPECT_EQ(sim().requests()[0]["path"], "/api/v1/auth/native/session");
}

// None of these three stored items holds a usable session: there is no item, a token with a line
// feed, and truncated JSON that starts like a browser session.
TEST_F(AccountTest, NobodySignedIn) {
    struct Case {
        const char* name;
        std::optional<std::string> item;
    };
    for (const auto& c :
         {Case{"no item", std::nullopt}, Case{"unusable item", std::string("tok\n")},
          Case{"broken browser session", std::string("{\"kind\":\"native\"")}}) {
        SCOPED_TRACE(c.name);
        store.item = c.item;
        // restore reports nobody signed in as a JSON null, while account reports the same state as
        // the session-expired error.
        EXPECT_EQ(*restore(context()), Value(nullptr));
        EXPECT_EQ(account(context()).error(), session_expired());
        EXPECT_EQ(store.item, c.item) << "an unusable item stays until the next sign-in";
    }
    // Checked once after the loop: none of the three cases reached the simulator.
    EXPECT_TRUE(sim().requests().empty());
}

// A 401 from /api/user clears the stored item under both calls. The item is put back between the
// two halves because the first 401 removed it.
TEST_F(AccountTest, A401SignsOut) {
    store.item = "tok";
    answer("/api/user", 401, {{"message", "gone"}});
    EXPECT_EQ(*restore(context()), Value(nullptr));
    EXPECT_FALSE(store.item);
    store.item = "tok";
    // An empty body on the 401 still counts as an expired session; the status alone decides.
    answer("/api/user", 401, Value());
    EXPECT_EQ(account(context()).error(), session_expired());
    EXPECT_FALSE(store.item);
}

// Failures other than a 401 come back as errors from restore instead of null. These are an empty
// public ID, a body that is not an object, a 503 with a message and a store read error.
TEST_F(AccountTest, ErrorsAreReturned) {
    store.item = "tok";
    // An empty string is not accepted as a public ID.
    answer("/api/user", 200, {{"publicId", ""}});
    EXPECT_EQ(restore(context()).error(),
              ApiError::client("The server did not provide a public customer ID."));
    answer("/api/user", 200, Value::array());
    EXPECT_EQ(restore(context()).error(), ApiError::client("Invalid account response."));
    answer("/api/user", 503, {{"message", "Maintenance"}});
    // A non-2xx answer keeps the server's message and status under the api_error code.
    EXPECT_EQ(restore(context()).error(), (ApiError{"api_error", 503, "Maintenance", {}}));
    // With get_error set, the store's sentence comes back unchanged as a client error.
    store.get_error = "Could not read the Ubuntu keyring. Please unlock it.";
    EXPECT_EQ(restore(context()).error(), ApiError::client(*store.get_error));
}

// locations accepts the document only when completed is the boolean true, and then returns it
// whole, the vpn password included. When completed is false, the server's message is returned with
// status 200.
TEST_F(AccountTest, LocationsNeedCompletedTrue) {
    store.item = "tok";
    const Value document = {{"completed", true}, {"vpns", {{{"id", 1}, {"password", "p"}}}}};
    answer("/api/v1/vpn/groupbyuserid", 200, document);
    EXPECT_EQ(*locations(context()), document);
    answer("/api/v1/vpn/groupbyuserid", 200,
           {{"completed", false}, {"vpns", Value::array()}, {"message", "Renew"}});
    EXPECT_EQ(locations(context()).error(), (ApiError{"api_error", 200, "Renew", {}}));
    // The string "true" is not the boolean, and with no message given the generic sentence is
    // used.
    answer("/api/v1/vpn/groupbyuserid", 200, {{"completed", "true"}});
    EXPECT_EQ(locations(context()).error(),
              (ApiError{"api_error", 200, "The request could not be completed.", {}}));
    answer("/api/v1/vpn/groupbyuserid", 401, Value());
    EXPECT_EQ(locations(context()).error(), session_expired());
    EXPECT_FALSE(store.item);
}

}  // namespace
}  // namespace kivo::auth
