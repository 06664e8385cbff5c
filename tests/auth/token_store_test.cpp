/*
 * Checks how stored session text becomes a token. session_token takes text starting with "{" as a
 * browser record, which needs kind "native", a string token and razOzorSession exactly the integer
 * 1; any other text is a bare token. Both forms must pass the same usability rules, and every
 * refusal is the session-expired error. native_session_text must write a compact, fixed-order
 * record that session_token reads back unchanged. stored_token goes through FakeStore: read errors
 * become client errors with the same message, and a missing item or unusable text becomes
 * session-expired.
 */
#include "auth/token_store.h"

#include <gtest/gtest.h>

#include "fake_store.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::auth {
namespace {

// Builds long tokens for the length limit cases.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

// Wraps raw member text in braces to form a browser record.
std::string native(std::string_view inner) {
    return "{" + std::string(inner) + "}";
}

TEST(SessionToken, ReadsBothStoredFormsAndRefusesEverythingUnusable) {
    struct Case {
        std::string name;
        std::string stored;
        std::optional<SessionToken> expected;  // nothing: the session-expired error
    };
    // A token with the dot, dash, underscore, tilde, plus, slash and equals characters it must
    // accept.
    const std::string token = "eyJhbGciOi.J9-_~+/=";
    const Case cases[] = {
        {"bare token", token, SessionToken{token, false}},
        {"browser session", native(R"("kind":"native","token":"abc","razOzorSession":1)"),
         SessionToken{"abc", true}},
        {"members reordered", native(R"("razOzorSession":1,"token":"abc","kind":"native")"),
         SessionToken{"abc", true}},
        {"extra members",
         native(R"("kind":"native","user":{"id":7},"token":"abc","razOzorSession":1,"x":null)"),
         SessionToken{"abc", true}},
        {"JSON white space", "{ \"kind\" : \"native\",\n \"token\":\"abc\", \"razOzorSession\":1 }",
         SessionToken{"abc", true}},
        // Only a leading "{" selects the JSON form; anything else is a bare token, as it is.
        {"JSON array is a bare token", R"(["abc"])", SessionToken{R"(["abc"])", false}},

        {"4096 bytes", repeated("a", 4096), SessionToken{repeated("a", 4096), false}},
        {"4096 bytes in 2048 characters", repeated("\u00e9", 2048),
         SessionToken{repeated("\u00e9", 2048), false}},
        {"4097 bytes", repeated("a", 4097), std::nullopt},
        {"4097 bytes in 2049 characters", repeated("\u00e9", 2048) + "a", std::nullopt},
        {"4096 bytes in a browser session",
         native(R"("kind":"native","token":")" + repeated("a", 4096) + R"(","razOzorSession":1)"),
         SessionToken{repeated("a", 4096), true}},
        {"4097 bytes in a browser session",
         native(R"("kind":"native","token":")" + repeated("a", 4097) + R"(","razOzorSession":1)"),
         std::nullopt},

        {"empty", "", std::nullopt},
        {"no-break space", "abc\u00a0def", std::nullopt},
        {"ideographic space", "abc\u3000def", std::nullopt},
        {"next line (U+0085)", "abc\u0085def", std::nullopt},
        {"trailing line feed", token + "\n", std::nullopt},
        {"trailing space", token + " ", std::nullopt},
        {"leading space", " " + token, std::nullopt},
        {"control character", "abc\x01", std::nullopt},
        {"delete", "abc\x7f", std::nullopt},
        {"C1 control", "abc\u009f", std::nullopt},
        {"NUL byte", std::string("ab\0cd", 5), std::nullopt},
        {"invalid UTF-8", "abc\xff", std::nullopt},
        {"space in a browser session's token",
         native(R"("kind":"native","token":"ab c","razOzorSession":1)"), std::nullopt},

        {"opening brace alone", "{", std::nullopt},
        {"JSON followed by text",
         native(R"("kind":"native","token":"abc","razOzorSession":1)") + "x", std::nullopt},
        {"version 2", native(R"("kind":"native","token":"abc","razOzorSession":2)"), std::nullopt},
        {"version 1.0", native(R"("kind":"native","token":"abc","razOzorSession":1.0)"),
         std::nullopt},
        {"version 1e0", native(R"("kind":"native","token":"abc","razOzorSession":1e0)"),
         std::nullopt},
        {"version \"1\"", native(R"("kind":"native","token":"abc","razOzorSession":"1")"),
         std::nullopt},
        {"version true", native(R"("kind":"native","token":"abc","razOzorSession":true)"),
         std::nullopt},
        {"no version", native(R"("kind":"native","token":"abc")"), std::nullopt},
        {"kind not native", native(R"("kind":"password","token":"abc","razOzorSession":1)"),
         std::nullopt},
        {"kind in capitals", native(R"("kind":"Native","token":"abc","razOzorSession":1)"),
         std::nullopt},
        {"no kind", native(R"("token":"abc","razOzorSession":1)"), std::nullopt},
        {"token a number", native(R"("kind":"native","token":12345,"razOzorSession":1)"),
         std::nullopt},
        {"no token", native(R"("kind":"native","razOzorSession":1)"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ApiResult<SessionToken> result = session_token(c.stored);
        if (c.expected) {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(*result, *c.expected);
            // Every accepted token must also pass usable_token on its own.
            EXPECT_TRUE(usable_token(result->token));
        } else {
            // On an unexpected success the message shows the token that got through.
            ASSERT_FALSE(result.has_value()) << result->token;
            EXPECT_EQ(result.error(), session_expired());
        }
    }
}

TEST(NativeSessionText, IsCompactInFixedOrderAndReadsBack) {
    // Members come in a fixed order with no spaces.
    EXPECT_EQ(native_session_text("abc"), R"({"kind":"native","token":"abc","razOzorSession":1})");

    // Round trips a quote and backslash, two-byte and three-byte characters, and a four-byte emoji
    // through escaping.
    for (const std::string_view token : {"abc", R"(a"b\c)", "t\u00e9\u20ac\U0001F600"}) {
        SCOPED_TRACE(token);
        const ApiResult<SessionToken> read = session_token(native_session_text(token));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, (SessionToken{std::string(token), true}));
    }
}

TEST(StoredToken, TurnsWhatTheStoreHoldsIntoATokenOrAnError) {
    struct Case {
        std::string name;
        // An error string stands for a failed read, and an empty optional for no stored item.
        std::expected<std::optional<std::string>, std::string> stored;
        ApiResult<std::string> expected;
    };
    const Case cases[] = {
        {"read failure", std::unexpected(std::string(keyring_read_failed)),
         std::unexpected(ApiError::client(std::string(keyring_read_failed)))},
        {"keyring unavailable", std::unexpected(std::string(keyring_unavailable)),
         std::unexpected(ApiError::client(std::string(keyring_unavailable)))},
        {"no item", std::nullopt, std::unexpected(session_expired())},
        {"bare token", "abc", "abc"},
        {"browser session", native_session_text("xyz"), "xyz"},
        {"unusable text", "abc\n", std::unexpected(session_expired())},
        {"broken browser session", "{\"kind\":", std::unexpected(session_expired())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivo::testing::FakeStore store;
        // A held value sets the item, even an empty one; otherwise the read fails with the case's
        // error.
        if (c.stored) {
            store.item = *c.stored;
        } else {
            store.get_error = c.stored.error();
        }
        // The keyring messages must reach the caller unchanged as client errors.
        EXPECT_EQ(stored_token(store), c.expected);
    }
}

}  // namespace
}  // namespace kivo::auth
