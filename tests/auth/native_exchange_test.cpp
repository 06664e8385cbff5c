/*
 * Checks native_exchange, which POSTs the authorization code to the token endpoint, checks the
 * answer, verifies the new token at the session endpoint and stores it as a browser session
 * record. The fixture resets the simulator, points the API at it and seeds the store with
 * "previous", so each test can show that a failure leaves the old item untouched. exchange()
 * always sends the same code, redirect URI and verifier, shares one cancel flag and records every
 * wait the throttle callback is asked for. The tests also show when a token is revoked: never if
 * it fails validation, exactly once if it was validated but not kept.
 */
#include "auth/native_exchange.h"

#include <gtest/gtest.h>

#include <thread>

#include "auth/token_store.h"
#include "fake_store.h"
#include "provider_fixture.h"

namespace kivo::auth {
namespace {

using json::Value;
using kivo::testing::FakeStore;
using kivo::testing::sim;
using namespace std::chrono_literals;

constexpr std::string_view token_path = "/api/v1/auth/native/token";
constexpr std::string_view session_path = "/api/v1/auth/native/session";
constexpr std::string_view logout_path = "/api/v1/auth/native/logout";

// The token answer's user; its publicId differs from the one the session check returns, so the
// first test can tell which record comes back.
const Value demo_user = {{"publicId", "P-1"}, {"id", 4}};

// A well-formed token answer; the failure cases change or erase one member of it.
Value token_answer(std::string_view token) {
    return {{"access_token", token},
            {"token_type", "Bearer"},
            {"expires_in", 3600},
            {"user", demo_user}};
}

class NativeExchange : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        api = sim().api();
        store.item = "previous";
    }
    // Fixing method and path makes the scripted answer apply only to the token POST, so the
    // session check keeps the simulator's own answer.
    void answer_token(Value scripted) {
        scripted["method"] = "POST";
        scripted["path"] = token_path;
        sim().script(scripted);
    }
    // Every wait requested through the callback is appended to throttled, so tests can compare the
    // exact seconds.
    ApiResult<Value> exchange() {
        return native_exchange({api, store},
                               {"the-code", "http://127.0.0.1:5/oauth/callback", "ver"}, cancel,
                               [this](std::uint64_t seconds) { throttled.push_back(seconds); });
    }
    // The bearer tokens of every revoke request.
    static std::vector<std::string> revoked() {
        // Bearer headers of the logout requests in the order the simulator recorded them; the
        // tests compare against a single entry for the revoked token.
        std::vector<std::string> tokens;
        for (const auto& request : sim().requests(logout_path)) {
            tokens.push_back(request["headers"]["authorization"].get<std::string>());
        }
        return tokens;
    }

    ApiConfig api;
    FakeStore store;
    CancelFlag cancel = new_cancel_flag();
    std::vector<std::uint64_t> throttled;
};

TEST_F(NativeExchange, StoresTheSessionAndAnswersTheSessionChecksRecord) {
    // The chosen token holds a quote and a backslash, so the stored record must escape both.
    const std::string token = sim().token("native", "tok\"with\\escapes");
    answer_token({{"body", token_answer(token)}});
    auto record = exchange();
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ((*record)["publicId"], "KV-7Q4M-2XD9")
        << "from the session check, not the token answer";
    EXPECT_EQ((*record)["sessionType"], "native");
    // The stored text is compact JSON with the token's escapes kept.
    EXPECT_EQ(store.item, R"({"kind":"native","token":"tok\"with\\escapes","razOzorSession":1})");

    auto requests = sim().requests();
    // Exactly two requests, the token exchange and then the session check; no revoke.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], token_path);
    // The expected body lists its keys in sorted order with no spaces, so field order and layout
    // are part of the check.
    EXPECT_EQ(
        requests[0]["body"],
        R"({"client_id":"vpn-kivo-ubuntu","code":"the-code","code_verifier":"ver",)"
        R"("grant_type":"authorization_code","redirect_uri":"http://127.0.0.1:5/oauth/callback"})");
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
    // The token request is sent with no authorization header; only the session check carries the
    // new bearer token.
    EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
    EXPECT_EQ(requests[1]["path"], session_path);
    EXPECT_EQ(requests[1]["headers"]["authorization"], "Bearer " + token);
    EXPECT_TRUE(revoked().empty());
    EXPECT_TRUE(throttled.empty());
}

TEST_F(NativeExchange, StatusesOfTheTokenAnswer) {
    struct Case {
        int status;
        Value headers;
        const char* message;
        std::vector<std::uint64_t> throttled;
    };
    const char* too_many = "Too many sign-in attempts. Please wait before trying again.";
    const char* other = "The server could not complete browser sign-in. Start a new sign-in.";
    // Retry-After is used only on 429, so 400 and 500 record no wait even with the header. It maps
    // as 120 to 120, missing to 60, 0 raised to 1, 999999 capped at 3600, and a date or a negative
    // number to 60. A list uses its first value (7). The statuses 201, 204 and 302 fall into the
    // general failure message.
    const Case cases[] = {
        {400,
         {{"Retry-After", "30"}},
         "The sign-in code is invalid, expired or already used. Start a new browser sign-in.",
         {}},
        {404, Value::object(), "Browser sign-in is not enabled on this server.", {}},
        {429, {{"Retry-After", "120"}}, too_many, {120}},
        {429, Value::object(), too_many, {60}},
        {429, {{"retry-after", "0"}}, too_many, {1}},
        {429, {{"Retry-After", "999999"}}, too_many, {3600}},
        {429, {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, too_many, {60}},
        {429, {{"Retry-After", "-5"}}, too_many, {60}},
        {429, {{"Retry-After", {"7", "9"}}}, too_many, {7}},
        {500, {{"Retry-After", "30"}}, other, {}},
        {201, Value::object(), other, {}},
        {204, Value::object(), other, {}},
        {302, {{"Location", "https://elsewhere.example/"}}, other, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        throttled.clear();
        // The body is a valid answer, so the status alone decides each outcome.
        answer_token({{"status", c.status}, {"headers", c.headers}, {"body", token_answer("t")}});
        EXPECT_EQ(exchange().error(),
                  (ApiError{"native_signin", static_cast<std::uint16_t>(c.status), c.message, {}}));
        EXPECT_EQ(throttled, c.throttled);
    }
    // After every failing status the old item, the session endpoint and the revoke endpoint are
    // all untouched.
    EXPECT_EQ(store.item, "previous");
    EXPECT_TRUE(sim().requests(session_path).empty());
    EXPECT_TRUE(revoked().empty());
}

TEST_F(NativeExchange, TheTokenAnswerIsCheckedInOrderAndNothingIsRevoked) {
    const char* invalid = "Invalid native session response.";
    // Builds a valid answer with one member replaced.
    auto with = [](const char* name, Value value) {
        Value answer = token_answer("tok");
        answer[name] = std::move(value);
        return answer;
    };
    // Builds a valid answer with one member removed.
    auto without = [](const char* name) {
        Value answer = token_answer("tok");
        answer.erase(name);
        return answer;
    };
    struct Case {
        const char* name;
        Value body;
        ApiError error;
    };
    // The checks run in order: token_type must be exactly "Bearer", then expires_in a positive
    // integer, then access_token a string. After that it must not be in stored-record form, must
    // be usable (empty or spaced gives session_expired), then user must be an object with a public
    // ID. The third case breaks both token_type and access_token and expects the token_type error.
    const Case cases[] = {
        {"token_type lower case", with("token_type", "bearer"), ApiError::client(invalid)},
        {"token_type missing", without("token_type"), ApiError::client(invalid)},
        {"token_type is checked before access_token",
         {{"token_type", "mac"}, {"expires_in", 1}, {"access_token", 5}},
         ApiError::client(invalid)},
        {"expires_in 0", with("expires_in", 0), ApiError::client(invalid)},
        {"expires_in negative", with("expires_in", -3600), ApiError::client(invalid)},
        {"expires_in float", with("expires_in", 3600.0), ApiError::client(invalid)},
        {"expires_in string", with("expires_in", "3600"), ApiError::client(invalid)},
        {"expires_in missing", without("expires_in"), ApiError::client(invalid)},
        {"access_token missing", without("access_token"),
         ApiError::client("The server did not provide an app access token.")},
        {"access_token a number", with("access_token", 7),
         ApiError::client("The server did not provide an app access token.")},
        {"access_token a stored record", with("access_token", "{\"kind\":\"native\"}"),
         ApiError::client("Invalid native app token.")},
        {"access_token empty", with("access_token", ""), session_expired()},
        {"access_token with a space", with("access_token", "a b"), session_expired()},
        {"user missing", without("user"), ApiError::client("Invalid account response.")},
        {"user null", with("user", nullptr), ApiError::client("Invalid account response.")},
        {"user without public ID", with("user", {{"id", 1}}),
         ApiError::client("The server did not provide a public customer ID.")},
        {"not an object", Value::array({1}), ApiError::client(invalid)},
    };
    for (const auto& c : cases) {
        answer_token({{"body", c.body}});
        EXPECT_EQ(exchange().error(), c.error) << c.name;
    }
    // A body that is not valid JSON gets its own message, which asks for a new sign-in.
    answer_token({{"body_text", "{\"access_token\":"}});
    EXPECT_EQ(exchange().error(),
              ApiError::client("Invalid native session response. Start a new sign-in."));
    // None of these answers passed validation, so no session check or revoke was sent.
    EXPECT_TRUE(sim().requests(session_path).empty());
    EXPECT_TRUE(revoked().empty());
    EXPECT_EQ(store.item, "previous");
}

// A closed connection on the token request gives its own message.
TEST_F(NativeExchange, NoAnswerToTheTokenRequest) {
    answer_token({{"close", true}});
    EXPECT_EQ(exchange().error(),
              ApiError::client(
                  "The sign-in exchange could not be completed. Start a new browser sign-in."));
}

TEST_F(NativeExchange, AValidatedTokenThatIsNotKeptIsRevokedOnce) {
    struct Case {
        const char* name;
        Value session_answer;  // null: the simulator's own
        std::optional<std::string> set_error;
        ApiError error;
    };
    // A non-2xx or non-JSON session check, or no answer to it, all give the same verify error. A
    // session with a null user gives the account error. A store write failure is returned with its
    // own message. In every case the validated token is revoked.
    const Case cases[] = {
        {"session check 401",
         {{"status", 401}, {"body", {{"message", "Unauthenticated."}}}},
         std::nullopt,
         ApiError::client("Could not verify the new app session.")},
        {"session check 500",
         {{"status", 500}, {"body", Value::object()}},
         std::nullopt,
         ApiError::client("Could not verify the new app session.")},
        {"session check not JSON",
         {{"status", 200}, {"body_text", "<html>"}},
         std::nullopt,
         ApiError::client("Could not verify the new app session.")},
        {"session check unanswered",
         {{"close", true}},
         std::nullopt,
         ApiError::client("Could not verify the new app session.")},
        {"no user in the session",
         {{"status", 200}, {"body", {{"user", nullptr}}}},
         std::nullopt,
         ApiError::client("Invalid native account response.")},
        {"locked keyring", nullptr, "Sign-in was not saved. Please unlock the Ubuntu keyring.",
         ApiError::client("Sign-in was not saved. Please unlock the Ubuntu keyring.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting per case keeps revoked() from seeing earlier cases' revoke requests.
        sim().reset();
        const std::string fresh = sim().token("native");
        answer_token({{"body", token_answer(fresh)}});
        if (!c.session_answer.is_null()) {
            Value scripted = c.session_answer;
            scripted["path"] = session_path;
            sim().script(scripted);
        }
        // The null session answer case uses the simulator's own check, so only the store write can
        // fail.
        store.set_error = c.set_error;
        EXPECT_EQ(exchange().error(), c.error);
        // Exactly one revoke, carrying the fresh token and not the stored one.
        EXPECT_EQ(revoked(), std::vector<std::string>{"Bearer " + fresh});
        EXPECT_EQ(store.item, "previous");
    }
}

TEST_F(NativeExchange, ACancelDuringTheTokenRequestRevokesTheNewToken) {
    const std::string token = sim().token("native");
    // The token answer is delayed 0.5 s and the cancel comes at 150 ms, so it lands while the
    // request is in flight. The token that still arrives must be revoked, since it will not be
    // stored.
    answer_token({{"body", token_answer(token)}, {"delay", 0.5}});
    // jthread joins when the test body ends, so the flag is never touched after the fixture is
    // gone.
    std::jthread canceller([this] {
        std::this_thread::sleep_for(150ms);
        cancel->store(true);
    });
    EXPECT_EQ(exchange().error(), ApiError::client("Browser sign-in was cancelled."));
    EXPECT_EQ(revoked(), std::vector<std::string>{"Bearer " + token});
    EXPECT_EQ(store.item, "previous");
}

TEST_F(NativeExchange, ACancelBeforeTheExchangeSendsNothing) {
    // With the flag already set, not even the token request may be sent.
    cancel->store(true);
    EXPECT_EQ(exchange().error(), ApiError::client("Browser sign-in was cancelled."));
    EXPECT_TRUE(sim().requests().empty());
}

}  // namespace
}  // namespace kivo::auth
