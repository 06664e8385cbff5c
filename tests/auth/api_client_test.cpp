/*
 * Tests authorized_get_at, the authorized GET used for the account paths, against the scripted
 * simulator, with a FakeStore holding the token. SetUp resets the simulator and stores a valid
 * token, so each test starts signed in. get() uses the simulator's config unless a test passes one
 * with shorter time limits or without the test CA. The tests cover the fixed request headers, the
 * allowed paths and how each kind of response becomes a value or an ApiError. They also cover
 * redaction of an echoed token, removal of the item on a 401, and the cases in which no request
 * may be sent.
 */
#include "auth/api_client.h"

#include <gtest/gtest.h>

#include "fake_store.h"
#include "provider_fixture.h"

namespace kivo::auth {
namespace {

using kivo::testing::FakeStore;
using kivo::testing::sim;
using namespace std::chrono_literals;

class ApiClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        store.item = "tok-123";
    }
    // A default argument is evaluated on each call, so the config describes the simulator as it is
    // after SetUp's reset.
    ApiResult<json::Value> get(std::string_view path, ApiConfig config = sim().api()) {
        return authorized_get_at(config, store, path);
    }
    FakeStore store;
};

TEST_F(ApiClientTest, SendsTheFixedHeadersWithTheStoredToken) {
    sim().script(
        {{"method", "GET"}, {"path", "/api/user"}, {"status", 200}, {"body", {{"ok", 1}}}});
    auto body = get("/api/user");
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, json::Value({{"ok", 1}}));
    auto requests = sim().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], "/api/user");
    EXPECT_EQ(requests[0]["headers"]["user-agent"], "VPN-Kivo-Ubuntu/0.1.31");
    EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer tok-123");
}

// Paths must match exactly: a trailing slash, other letter case, another endpoint, an empty path
// and a query string are all refused before sending. The empty request log confirms that.
TEST_F(ApiClientTest, OnlyTheAccountPathsAreRead) {
    for (std::string_view path :
         {"/api/user/", "/API/user", "/api/v1/user/token", "", "/api/user?x=1"}) {
        auto body = get(path);
        ASSERT_FALSE(body) << path;
        EXPECT_EQ(body.error(), ApiError::client("Unsupported account endpoint.")) << path;
    }
    EXPECT_TRUE(sim().requests().empty());
}

// Each answer is given as JSON text so that raw bodies, headers and statuses can be scripted. The
// method and path are added later so the simulator answers this GET.
TEST_F(ApiClientTest, ResponsesBecomeValuesOrTheRightError) {
    struct Case {
        const char* name;
        const char* answer;  // the scripted answer, as JSON
        ApiError expected;
    };
    // Any 2xx answer whose body is not JSON, an empty 204 included, maps to this client error.
    const ApiError not_json = ApiError::client("The server did not return valid JSON.");
    // A non-2xx answer without a usable JSON message gets the generic sentence under api_error
    // with its own status.
    const ApiError general{"api_error", 500, "The request could not be completed.", {}};
    // A 302 is reported as the generic error with status 302 instead of being followed to its
    // Location.
    ApiError redirect = general;
    redirect.status = 302;
    // The stored token tok-123 becomes [redacted] both in the message and in each echoed field
    // error, while the code and status come from the 422.
    ApiError echoed{"validation", 422, "bad [redacted]!", {}};
    echoed.errors["token"] = {"[redacted] is wrong"};
    const Case cases[] = {
        {"redirect is not followed",
         R"({"status":302,"headers":{"Location":"/api/v1/vpn/groupbyuserid"},"body_text":""})",
         redirect},
        {"2xx without JSON", R"({"status":200,"body_text":"<html>hi</html>"})", not_json},
        {"2xx with an empty body", R"({"status":204,"body_text":""})", not_json},
        {"HTML 500", R"({"status":500,"body_text":"<html>oops</html>"})", general},
        {"the token echoed back",
         R"({"status":422,"body":{"message":"bad tok-123!","errors":{"token":["tok-123 is wrong"]}}})",
         echoed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case so that the request count checked below covers only this case's
        // answer.
        sim().reset();
        json::Value answer = *json::parse(c.answer);
        answer["method"] = "GET";
        answer["path"] = "/api/user";
        sim().script(answer);
        auto body = get("/api/user");
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error(), c.expected);
        EXPECT_EQ(sim().requests().size(), 1u);
        // None of these failures is a 401, so the token stays stored.
        EXPECT_EQ(store.item, "tok-123");
    }
}

// A 401 with an empty body is enough to report session_expired and remove the stored item.
TEST_F(ApiClientTest, A401RemovesTheStoredSession) {
    sim().script({{"method", "GET"}, {"path", "/api/user"}, {"status", 401}, {"body_text", ""}});
    auto body = get("/api/user");
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), session_expired());
    EXPECT_FALSE(store.item);
}

// When removing the item after a 401 fails, the store's sentence is appended to the
// expired-session message. The status stays 401 and the token remains stored.
TEST_F(ApiClientTest, A401WhoseRemovalFailsSaysSo) {
    store.remove_error =
        "The session could not be removed from the Ubuntu keyring. Please unlock it and try again.";
    sim().script({{"method", "GET"}, {"path", "/api/user"}, {"status", 401}, {"body_text", ""}});
    auto body = get("/api/user");
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message,
              "Your session has expired. Please sign in again. The session could not be removed "
              "from the Ubuntu keyring. Please unlock it and try again.");
    EXPECT_EQ(body.error().status, 401);
    EXPECT_EQ(store.item, "tok-123");
}

TEST_F(ApiClientTest, NoResponseIsNotReachable) {
    ApiConfig quick = sim().api();
    // Both limits are shortened so that the unanswered cases below end after about a second; a
    // closed connection and a failed TLS check end in the same client error.
    quick.response_limit = 1s;
    quick.body_limit = 1s;
    const ApiError unreachable = ApiError::client(std::string(not_reachable_message));

    sim().script({{"method", "GET"}, {"path", "/api/user"}, {"hang", true}});
    EXPECT_EQ(get("/api/user", quick).error(), unreachable);

    sim().script({{"method", "GET"}, {"path", "/api/user"}, {"close", true}});
    EXPECT_EQ(get("/api/user", quick).error(), unreachable);

    ApiConfig untrusted = sim().api();
    untrusted.ca_file.reset();  // the system's trust store does not know the test CA
    EXPECT_EQ(get("/api/user", untrusted).error(), unreachable);
}

// Only body_limit is shortened. The body is scripted with a delay, so reading it runs out of time,
// and the result is reported as invalid JSON rather than as unreachable.
TEST_F(ApiClientTest, ABodyTooSlowToReadIsNoBody) {
    ApiConfig quick = sim().api();
    quick.body_limit = 1s;
    sim().script({{"method", "GET"},
                  {"path", "/api/user"},
                  {"status", 200},
                  {"body", {{"a", 1}}},
                  {"body_delay", 4}});
    EXPECT_EQ(get("/api/user", quick).error(),
              ApiError::client("The server did not return valid JSON."));
}

// Both an absent item and one with a space are unusable and read as an expired session. A store
// read error is passed on as its own sentence, and none of these cases sends a request.
TEST_F(ApiClientTest, NoUsableStoredSessionMakesNoRequest) {
    for (std::optional<std::string> item :
         {std::optional<std::string>(), std::optional<std::string>("a b")}) {
        store.item = item;
        EXPECT_EQ(get("/api/user").error(), session_expired());
    }
    store.get_error = "Could not read the Ubuntu keyring. Please unlock it.";
    EXPECT_EQ(get("/api/user").error(), ApiError::client(*store.get_error));
    EXPECT_TRUE(sim().requests().empty());
}

}  // namespace
}  // namespace kivo::auth
