/*
 * Table-driven tests of the account rules: how normalize_user copies the listed members and its
 * two error sentences, the shape native_profile builds, which member names count as secret, and
 * how public_locations scrubs at every depth and normalises an embedded user. Each normalize_user
 * input is also written out as a numbered seed under provider_answer.
 */
#include "auth/account.h"
#include "auth/locations.h"

#include <gtest/gtest.h>

#include "seeds.h"

namespace kivo::auth {
namespace {

using json::Value;

TEST(NormalizeUser, CopiesOnlyTheListedMembers) {
    struct Case {
        const char* name;
        Value user;
        std::optional<Value> record;  // nothing: the error below
        const char* error;
    };
    // The rows pin the precedence rules. A camel-case member that is present, even as null, hides
    // its snake-case twin; a missing or null vpnId becomes 1; kept members are copied whatever
    // their type. "Email" is dropped although "email" is kept, so names are matched with exact
    // case.
    const Case cases[] = {
        {"snake-case names",
         {{"public_id", "P"}, {"vpn_id", 7}, {"paid_status", "paid"}, {"created_at", "2026"}},
         Value{{"publicId", "P"}, {"vpnId", 7}, {"paidStatus", "paid"}, {"createdAt", "2026"}},
         nullptr},
        {"camel case wins",
         {{"publicId", "P"}, {"public_id", "Q"}, {"vpnId", 3}, {"vpn_id", 7}},
         Value{{"publicId", "P"}, {"vpnId", 3}},
         nullptr},
        {"vpnId null is present: no fall-back",
         {{"publicId", "P"}, {"vpnId", nullptr}, {"vpn_id", 7}},
         Value{{"publicId", "P"}, {"vpnId", 1}},
         nullptr},
        {"no vpn id", {{"publicId", "P"}}, Value{{"publicId", "P"}, {"vpnId", 1}}, nullptr},
        {"values copied whatever their type",
         {{"publicId", "P"}, {"vpnId", "x"}, {"name", nullptr}, {"lang", {1, 2}}, {"email", false}},
         Value{{"publicId", "P"},
               {"vpnId", "x"},
               {"name", nullptr},
               {"lang", {1, 2}},
               {"email", false}},
         nullptr},
        {"everything else dropped",
         {{"publicId", "P"},
          {"password", "pw"},
          {"token", "t"},
          {"Email", "e"},
          {"accessToken", "a"},
          {"apiOrigin", "o"},
          {"id", 4}},
         Value{
             {"publicId", "P"}, {"vpnId", 1}, {"accessToken", "a"}, {"apiOrigin", "o"}, {"id", 4}},
         nullptr},
        {"publicId null hides public_id",
         {{"publicId", nullptr}, {"public_id", "P"}},
         std::nullopt,
         "The server did not provide a public customer ID."},
        {"publicId a number",
         {{"publicId", 5}},
         std::nullopt,
         "The server did not provide a public customer ID."},
        {"publicId blank",
         {{"publicId", " \u00a0\u3000"}},
         std::nullopt,
         "The server did not provide a public customer ID."},
        {"no publicId", Value::object(), std::nullopt,
         "The server did not provide a public customer ID."},
        {"not an object", Value::array(), std::nullopt, "Invalid account response."},
        {"null", Value(), std::nullopt, "Invalid account response."},
    };
    std::size_t row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows are numbered in table order, so inserting a row in the middle renumbers every seed
        // written after it.
        testing::write_seed("provider_answer", row++, json::dump(c.user));
        auto record = normalize_user(c.user);
        // A row with a record expects success and an equal result; a row without one expects
        // exactly the client error named in the row.
        if (c.record) {
            ASSERT_TRUE(record) << record.error().message;
            EXPECT_EQ(*record, *c.record);
        } else {
            ASSERT_FALSE(record);
            EXPECT_EQ(record.error(), ApiError::client(c.error));
        }
    }
}

TEST(NativeProfile, HidesTheAccountIdAndTokenAndAddsTheSessionFacts) {
    const Value session = {{"user", {{"id", 1}, {"publicId", "P"}, {"accessToken", "t"}}},
                           {"entitlement", {{"plan", "pro"}}},
                           {"expires_at", nullptr}};
    // The account id and the access token are left out, apiOrigin and sessionType "native" are
    // added, and expires_at becomes expiresAt with its null kept.
    EXPECT_EQ(*native_profile(session, "https://o"), Value({{"publicId", "P"},
                                                            {"vpnId", 1},
                                                            {"apiOrigin", "https://o"},
                                                            {"sessionType", "native"},
                                                            {"entitlement", {{"plan", "pro"}}},
                                                            {"expiresAt", nullptr}}));
    // Without entitlement and expires_at, those members are absent rather than null, and vpnId
    // still becomes 1.
    EXPECT_EQ(*native_profile({{"user", {{"publicId", "P"}}}}, "https://o"),
              Value({{"publicId", "P"},
                     {"vpnId", 1},
                     {"apiOrigin", "https://o"},
                     {"sessionType", "native"}}));
    // A session with no user is refused as an invalid account response.
    EXPECT_EQ(native_profile({{"entitlement", 1}}, "https://o").error(),
              ApiError::client("Invalid account response."));
}

TEST(Scrub, SecretNames) {
    // The true list mixes case and separators, as in Access-Token, WG_PRIVATE_KEY and user_name.
    // The false list shows that plurals and longer words such as tokens, psks and secretary are
    // not secret, and neither is the empty name.
    for (std::string_view name : {"password", "passwordText", "userPassword", "Access-Token",
                                  "client_secret", "WG_PRIVATE_KEY", "PreShared_Key", "user_name",
                                  "psk", "PSK", "username", "authorization_code", "refreshToken"}) {
        EXPECT_TRUE(is_secret_name(name)) << name;
    }
    for (std::string_view name : {"tokens", "secretary", "passphrase", "usernames", "publicKey",
                                  "serverKey", "psks", "name", "server", "tokenType", ""}) {
        EXPECT_FALSE(is_secret_name(name)) << name;
    }
}

TEST(Scrub, RemovesSecretsAtAnyDepthAndKeepsTheRest) {
    // Secrets are removed at every depth and inside arrays: the password, psk and username members
    // go, wireguardServer keeps serverKey but loses private_key, and client_secret is dropped
    // together with its whole object.
    Value document = {
        {"completed", true},
        {"vpns",
         {{{"id", 1},
           {"name", "Berlin"},
           {"server", "de1"},
           {"username", "u"},
           {"passwordText", "p"},
           {"psk", "k"},
           {"wireguardServer", {{"serverKey", "S"}, {"private_key", "x"}}}},
          {{"nested", {{{"deep", {{"Access-Token", "t"}, {"keep", 1}}}}}}}}},
        {"client_secret", {{"everything", "inside"}}},
    };
    const Value full = document;
    EXPECT_EQ(public_locations(document), Value({{"completed", true},
                                                 {"vpns",
                                                  {{{"id", 1},
                                                    {"name", "Berlin"},
                                                    {"server", "de1"},
                                                    {"wireguardServer", {{"serverKey", "S"}}}},
                                                   {{"nested", {{{"deep", {{"keep", 1}}}}}}}}}}));
    // Comparing with the saved copy proves that public_locations leaves its argument as it was.
    EXPECT_EQ(document, full) << "the connect command's copy keeps every member";
}

TEST(PublicLocations, TheEmbeddedUserIsNormalisedOrNull) {
    // An embedded user passes through normalize_user, so it loses its secrets and gains vpnId 1.
    EXPECT_EQ(
        public_locations({{"user", {{"public_id", "P"}, {"password", "x"}, {"accessToken", "t"}}},
                          {"vpns", Value::array()}}),
        Value({{"user", {{"publicId", "P"}, {"vpnId", 1}}}, {"vpns", Value::array()}}));
    // A user that fails normalisation becomes null, while the sibling members stay.
    EXPECT_EQ(public_locations({{"user", {{"name", "no id"}}}, {"payment", {{"url", "u"}}}}),
              Value({{"user", nullptr}, {"payment", {{"url", "u"}}}}));
    // A document that is not an object comes back unchanged.
    EXPECT_EQ(public_locations(Value::array({1, 2})), Value::array({1, 2}));
}

}  // namespace
}  // namespace kivo::auth
