/*
 * Tests login against the scripted simulator with a FakeStore. Login posts the email and password
 * to /api/v1/user/token, stores the returned token and returns a record of the user. answer()
 * fixes the method and path, so each case scripts only a status and a body. signed_in() builds a
 * successful answer around a given token. The tests also read last_login_diagnostics(), a JSON
 * summary of the last attempt, which equals initial_record when nothing was sent or no response
 * came back.
 */
#include "auth/login.h"

#include <gtest/gtest.h>

#include "fake_store.h"
#include "provider_fixture.h"

namespace kivo::auth {
namespace {

using kivo::testing::FakeStore;
using kivo::testing::sim;

// The diagnostics when no answer was read: no token, and neither completed nor an HTTP status.
constexpr const char* initial_record =
    R"({"accessTokenPresent":false,"completed":null,"endpoint":"/api/v1/user/token","httpStatus":null})";

class LoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        api = sim().api();
    }
    void answer(json::Value scripted) {
        scripted["method"] = "POST";
        scripted["path"] = "/api/v1/user/token";
        sim().script(scripted);
    }
    ApiResult<json::Value> sign_in(std::string_view email = "ann@example.org",
                                   std::string_view password = "pw") {
        return login({api, store}, email, password);
    }
    // A successful answer: completed is true and the user carries the token and a password that
    // the record must not contain.
    static json::Value signed_in(std::string token) {
        return {
            {"completed", true},
            {"user", {{"accessToken", token}, {"publicId", "P-1"}, {"id", 9}, {"password", "x"}}}};
    }
    ApiConfig api;
    FakeStore store;
};

TEST_F(LoginTest, StoresTheTokenAndReturnsTheRecord) {
    answer({{"status", 200}, {"body", signed_in("tok-1")}});
    // The email is trimmed, the ideographic space U+3000 included, while the password is sent
    // exactly as typed, spaces and all.
    auto record = sign_in("  ann@example.org\u3000", " pass word ");
    ASSERT_TRUE(record) << record.error().message;
    // The record keeps accessToken, id and publicId, adds apiOrigin, fills vpnId with 1 and drops
    // the password.
    EXPECT_EQ(*record, json::Value({{"accessToken", "tok-1"},
                                    {"apiOrigin", api.origin},
                                    {"id", 9},
                                    {"publicId", "P-1"},
                                    {"vpnId", 1}}));
    EXPECT_EQ(store.item, "tok-1");
    auto requests = sim().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["body"], R"({"email":"ann@example.org","password":" pass word "})");
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
    EXPECT_EQ(
        last_login_diagnostics(),
        R"({"accessTokenPresent":true,"completed":true,"endpoint":"/api/v1/user/token","httpStatus":200})");
}

// Repeats piece the given number of times, to build inputs of exact byte lengths.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Limits count UTF-8 bytes: 254 for the email and 1024 for the password. Since é takes two bytes,
// 125 of them plus @x.y make 254 and pass, while 126 make 256 and fail. At three bytes each, 342 €
// make 1026. Whitespace alone trims to empty. A refused input sends nothing and leaves the
// diagnostics at initial_record.
TEST_F(LoginTest, InputLimitsAreBytesAndRefusalsSendNothing) {
    struct Case {
        std::string email, password;
        bool sent;
    };
    const Case cases[] = {
        {repeat("a", 250) + "@x.y", repeat("p", 1024), true},  // 254 and 1024 bytes
        {repeat("\u00e9", 125) + "@x.y", "pw", true},          // 254 bytes, 129 characters
        {repeat("a", 251) + "@x.y", "pw", false},              // 255 bytes
        {repeat("\u00e9", 126) + "@x.y", "pw", false},         // 256 bytes
        {" \u00a0\t\u3000", "pw", false},
        {"", "pw", false},
        {"ann@example.org", "", false},
        {"ann@example.org", repeat("p", 1025), false},
        {"ann@example.org", repeat("\u20ac", 342), false},  // 1026 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.email.size() << " / " << c.password.size());
        // Each case resets and rescripts, so the request count covers this case alone and an
        // accepted input finds its answer.
        sim().reset();
        answer({{"status", 200}, {"body", signed_in("tok-2")}});
        auto record = sign_in(c.email, c.password);
        EXPECT_EQ(sim().requests().size(), c.sent ? 1u : 0u);
        if (!c.sent) {
            EXPECT_EQ(record.error(), ApiError::client("Please enter your email and password."));
            EXPECT_EQ(last_login_diagnostics(), initial_record);
        }
    }
}

// Every failed answer must leave the store empty. Echoed text has the sent password and any
// returned token replaced by [redacted], and a non-string entry in a field's error list is
// dropped.
TEST_F(LoginTest, FailuresAndTheirDiagnostics) {
    struct Case {
        const char* name;
        json::Value answer;
        ApiError expected;
        const char* diagnostics;
    };
    // A refusal that has a token and status 201 is reported with status 200, while the diagnostics
    // keep 201. Its completed value "yes" is not a boolean and shows as null. Tokens are refused
    // when empty or when they hold a line feed. They are also refused when they hold a space,
    // which the store would not give back, or start with {, which would read as a browser session.
    const Case cases[] = {
        {"401",
         {{"status", 401}, {"body", {{"message", "Wrong pw for you"}}}},
         {"unauthorized", 401, "Wrong [redacted] for you", {}},
         R"({"accessTokenPresent":false,"completed":null,"endpoint":"/api/v1/user/token","httpStatus":401})"},
        {"refused credentials",
         {{"status", 200}, {"body", {{"completed", false}, {"message", "Invalid credentials"}}}},
         {"api_error", 200, "Invalid credentials", {}},
         R"({"accessTokenPresent":false,"completed":false,"endpoint":"/api/v1/user/token","httpStatus":200})"},
        {"refused with a token",
         {{"status", 201},
          {"body",
           {{"completed", "yes"}, {"message", "t0k pw"}, {"user", {{"accessToken", "t0k"}}}}}},
         {"api_error", 200, "[redacted] [redacted]", {}},
         R"({"accessTokenPresent":true,"completed":null,"endpoint":"/api/v1/user/token","httpStatus":201})"},
        {"empty token",
         {{"status", 200}, {"body", signed_in("")}},
         ApiError::client("The server did not provide a valid access token."),
         R"({"accessTokenPresent":false,"completed":true,"endpoint":"/api/v1/user/token","httpStatus":200})"},
        {"token with a line feed",
         {{"status", 200}, {"body", signed_in("abc\n")}},
         ApiError::client("The server did not provide a valid access token."),
         nullptr},
        {"token the store would not give back",
         {{"status", 200}, {"body", signed_in("a b")}},
         ApiError::client("The server did not provide a valid access token."),
         nullptr},
        {"token that reads as a stored browser session",
         {{"status", 200}, {"body", signed_in("{x")}},
         ApiError::client("The server did not provide a valid access token."),
         nullptr},
        {"no public id",
         {{"status", 200}, {"body", {{"completed", true}, {"user", {{"accessToken", "t"}}}}}},
         ApiError::client("The server did not provide a public customer ID."),
         nullptr},
        {"not JSON",
         {{"status", 200}, {"body_text", "welcome"}},
         ApiError::client("The server did not return valid JSON."),
         R"({"accessTokenPresent":false,"completed":null,"endpoint":"/api/v1/user/token","httpStatus":200})"},
        {"validation",
         {{"status", 422}, {"body", {{"errors", {{"password", {"pw is short", 3}}}}}}},
         {"validation",
          422,
          "The request could not be completed.",
          {{"password", {"[redacted] is short"}}}},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim().reset();
        answer(c.answer);
        auto record = sign_in("ann@example.org", "pw");
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error(), c.expected);
        EXPECT_FALSE(store.item) << "nothing may be stored after a failed sign-in";
        // nullptr marks the cases whose diagnostics are not checked.
        if (c.diagnostics != nullptr) {
            EXPECT_EQ(last_login_diagnostics(), c.diagnostics);
        }
    }
}

// When the keyring write fails, the store's sentence is returned and nothing is left stored, even
// though the server sent a valid token.
TEST_F(LoginTest, AKeyringThatCannotBeWrittenLeavesNoSession) {
    store.set_error = "Sign-in was not saved. Please unlock the Ubuntu keyring.";
    answer({{"status", 200}, {"body", signed_in("tok-3")}});
    EXPECT_EQ(sign_in().error(), ApiError::client(*store.set_error));
    EXPECT_FALSE(store.item);
}

TEST_F(LoginTest, NoResponseKeepsTheInitialDiagnostics) {
    // A scripted close gives no response, so the error is the not-reachable sentence and the
    // diagnostics keep initial_record.
    answer({{"close", true}});
    EXPECT_EQ(sign_in().error(), ApiError::client(std::string(not_reachable_message)));
    EXPECT_EQ(last_login_diagnostics(), initial_record);
}

}  // namespace
}  // namespace kivo::auth
