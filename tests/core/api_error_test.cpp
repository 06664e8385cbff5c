/*
 * Tests failure, which turns an HTTP status and a parsed JSON body into an ApiError with a kind, a
 * status, a message and per-field errors. It also tests clean, which removes control characters,
 * redacts secrets and caps length. The case table fixes the mapping: 401 gives unauthorized, 403
 * forbidden, 422 validation, and the other statuses shown, including 200 and 302, give api_error.
 * Some statuses have their own default message when the body offers none usable. Further tests pin
 * the twelve-field limit, session_expired, client errors kept verbatim, and to_json_text's member
 * order and UTF-8 repair.
 */
#include "core/api_error.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kivo {
namespace {

using Errors = std::map<std::string, std::vector<std::string>>;

// The default for statuses without their own message, used whenever the body's message is missing,
// empty, blank or not a string.
constexpr std::string_view general_message = "The request could not be completed.";

std::string repeat(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

nlohmann::json body_with_message(const std::string& message) {
    return nlohmann::json{{"message", message}};
}

// A parse failure fails the test and yields null, which failure treats like a missing body.
nlohmann::json parsed(std::string_view text) {
    std::optional<nlohmann::json> value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(nullptr);
}

TEST(ApiError, FailureBuildsTheRecordFromStatusBodyAndSecrets) {
    struct Case {
        const char* name;
        std::uint16_t status;
        nlohmann::json body;
        std::vector<std::string_view> secrets;
        ApiError expected;
    };
    // 1000 two-byte characters. The limit counts characters, not bytes, so this is 2000 bytes.
    const std::string thousand = repeat("\xC3\xA9", 1000);
    // The rows show the cleaning rules. Line feed and surrounding spaces stay, while CR, tab, NUL,
    // DEL and C1 controls go. A message made only of spaces, including non-ASCII ones, falls back
    // to the default. Non-string entries in field lists are dropped, lists keep at most four
    // strings, and fields left with nothing are omitted.
    const Case cases[] = {
        {"401 without a body is the expired session",
         401,
         nullptr,
         {},
         {"unauthorized", 401, std::string(session_expired_message), {}}},
        {"401 with a message keeps the message",
         401,
         parsed(R"({"message":"Token revoked."})"),
         {},
         {"unauthorized", 401, "Token revoked.", {}}},
        {"403 default",
         403,
         nullptr,
         {},
         {"forbidden",
          403,
          "This request is not permitted. Your account has not been signed out.",
          {}}},
        {"429 default",
         429,
         parsed("{}"),
         {},
         {"api_error", 429, "Too many attempts. Please try again later.", {}}},
        {"422 without a message uses the general default",
         422,
         parsed(R"({"errors":{"email":"has already been taken"}})"),
         {},
         {"validation",
          422,
          std::string(general_message),
          {{"email", {"has already been taken"}}}}},
        {"white space only message falls back",
         500,
         parsed(R"({"message":" \t\n\u3000\u00a0\u2028 "})"),
         {},
         {"api_error", 500, std::string(general_message), {}}},
        {"empty message falls back",
         503,
         parsed(R"({"message":""})"),
         {},
         {"api_error", 503, std::string(general_message), {}}},
        {"message that is not a string falls back",
         400,
         parsed(R"({"message":["x"]})"),
         {},
         {"api_error", 400, std::string(general_message), {}}},
        {"body that is not an object falls back",
         400,
         parsed(R"([{"message":"x","errors":{"a":"b"}}])"),
         {},
         {"api_error", 400, std::string(general_message), {}}},
        {"success and redirect statuses are api errors",
         200,
         nullptr,
         {},
         {"api_error", 200, std::string(general_message), {}}},
        {"redirect", 302, nullptr, {}, {"api_error", 302, std::string(general_message), {}}},
        {"surrounding white space and inner line feed are kept",
         400,
         body_with_message("  Card declined.\nTry another card.  "),
         {},
         {"api_error", 400, "  Card declined.\nTry another card.  ", {}}},
        {"carriage return, tab, NUL, DEL and C1 controls are removed",
         400,
         body_with_message(std::string("Line one\r\nLine\ttwo\x7F") + '\0' + "\xC2\x85\xC2\xA0!"),
         {},
         {"api_error", 400, "Line one\nLinetwo\xC2\xA0!", {}}},
        {"secrets are redacted",
         400,
         body_with_message("Bearer eyJ.abc.def rejected; password hunter2 wrong (hunter2)"),
         {"eyJ.abc.def", "hunter2"},
         {"api_error",
          400,
          "Bearer [redacted] rejected; password [redacted] wrong ([redacted])",
          {}}},
        {"an empty secret replaces nothing",
         400,
         body_with_message("plain"),
         {""},
         {"api_error", 400, "plain", {}}},
        {"a secret split by a control character is still redacted",
         400,
         parsed(R"({"message":"got tok\u0007en-123 back"})"),
         {"token-123"},
         {"api_error", 400, "got [redacted] back", {}}},
        {"1200 characters are cut to 1000",
         400,
         body_with_message(repeat("\xC3\xA9", 1200)),
         {},
         {"api_error", 400, thousand, {}}},
        {"removed control characters do not count toward 1000",
         400,
         body_with_message(thousand.substr(0, 1000) + "\t\t\t\t\t" + thousand.substr(1000)),
         {},
         {"api_error", 400, thousand, {}}},
        {"per-field lists",
         422,
         parsed(R"({"errors":{
             "email": [7, "a", "b", "c", "d", "e"],
             "name": "too short",
             "none": [1, null, {"x": "y"}],
             "object": {"x": "y"},
             "number": 3,
             "password": ["needs a digit", false, "needs a letter"]}})"),
         {},
         {"validation",
          422,
          std::string(general_message),
          {{"email", {"a", "b", "c", "d"}},
           {"name", {"too short"}},
           {"password", {"needs a digit", "needs a letter"}}}}},
        {"field texts and names are cleaned",
         422,
         parsed(
             R"({"errors":{"token_s3cret":["bad s3cret\r"],"na\u0001me":"first","name":"second"}})"),
         {"s3cret"},
         {"validation",
          422,
          std::string(general_message),
          {{"name", {"second"}}, {"token_[redacted]", {"bad [redacted]"}}}}},
        {"a field that contributes nothing does not replace an earlier one",
         422,
         parsed(R"({"errors":{"a\u0001":"kept","a\u0002":[1]}})"),
         {},
         {"validation", 422, std::string(general_message), {{"a", {"kept"}}}}},
        {"errors that is not an object is ignored",
         422,
         parsed(R"({"message":"Invalid.","errors":["a","b"]})"),
         {},
         {"validation", 422, "Invalid.", {}}},
    };
    // Field names are cleaned too, and fields are visited in byte order, so when two names clean
    // alike the later one replaces the earlier, unless the later contributes nothing. SCOPED_TRACE
    // tags each mismatch with the row name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ApiError error = failure(c.status, c.body, c.secrets);
        EXPECT_EQ(error.kind, c.expected.kind);
        EXPECT_EQ(error.status, c.expected.status);
        EXPECT_EQ(error.message, c.expected.message);
        EXPECT_EQ(error.errors, c.expected.errors);
    }
}

TEST(ApiError, OnlyTheFirstTwelveFieldsInByteOrderAreVisited) {
    // In byte order "M" comes before every lower-case name, so it takes the first of the twelve
    // places even though its value contributes nothing; "l" is thirteenth and left out.
    const nlohmann::json body = parsed(R"({"errors":{
        "l":"12", "k":"11", "j":"10", "i":"9", "h":"8", "g":"7", "f":"6",
        "e":"5", "d":"4", "c":"3", "b":"2", "a":"1", "M":404}})");
    const ApiError error = failure(422, body, {});
    Errors expected;
    // Builds "a" through "k" with values "1" through "11". Together with "M" that makes the twelve
    // fields visited.
    for (char name = 'a'; name <= 'k'; ++name) {
        expected[std::string(1, name)] = {std::to_string(name - 'a' + 1)};
    }
    EXPECT_EQ(error.errors, expected);
}

TEST(ApiError, SessionExpiredIsTheFailureOfA401WithoutBody) {
    const ApiError expired = session_expired();
    // session_expired equals the failure for a 401 with no body, so the two always share the same
    // message.
    EXPECT_EQ(expired, failure(401, nullptr, {}));
    EXPECT_EQ(expired.kind, "unauthorized");
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.message, "Your session has expired. Please sign in again.");
    EXPECT_TRUE(expired.errors.empty());
}

TEST(ApiError, ClientErrorKeepsItsTextExactly) {
    // 1500 characters with controls and a trailing space: client errors skip both cleaning and the
    // 1000-character cap.
    const std::string text = repeat("x", 1500) + "\t\r\n\x01 end ";
    const ApiError error = ApiError::client(text);
    EXPECT_EQ(error.kind, "client_error");
    EXPECT_EQ(error.status, std::nullopt);
    EXPECT_EQ(error.message, text);
    EXPECT_TRUE(error.errors.empty());
}

TEST(Clean, RedactsBeforeAndAfterRemovingControlCharacters) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string_view> secrets;
        std::string cleaned;
    };
    // The rows show the order inside clean. Redaction first runs on the raw text and again once
    // the control characters other than line feed are removed, then the 1000-character cap
    // applies. So a secret split by a tab is found, one split by a line feed is not, and 995 a's
    // plus "[redacted]" is cut to 995 a's plus "[reda".
    const Case cases[] = {
        {"occurrences are found left to right without overlap",
         "aaaaa",
         {"aa"},
         "[redacted][redacted]a"},
        {"a later secret sees the earlier replacements",
         "abcdef",
         {"abc", "abcdef"},
         "[redacted]def"},
        {"secrets apply in the order given", "abcdef", {"abcdef", "abc"}, "[redacted]"},
        {"a secret split by several control characters",
         "x\x01s\x02"
         "e\x1F"
         "cret\x7Fy",
         {"secret"},
         "x[redacted]y"},
        {"a split secret next to a whole one",
         "secret se\tcret",
         {"secret"},
         "[redacted] [redacted]"},
        {"a line feed does not hide a split secret", "sec\nret", {"secret"}, "sec\nret"},
        {"empty secrets are skipped", "abc", {"", "b", ""}, "a[redacted]c"},
        {"invalid bytes are kept",
         "a\xFF\x01"
         "b\xC3",
         {},
         "a\xFF"
         "b\xC3"},
        {"invalid bytes count as one character each",
         "\xFF" + repeat("a", 1000),
         {},
         "\xFF" + repeat("a", 999)},
        {"the limit applies after redaction",
         repeat("a", 995) + "key",
         {"key"},
         repeat("a", 995) + "[reda"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean(c.text, c.secrets), c.cleaned);
    }
}

TEST(ToJsonText, WritesTheMembersInFixedOrder) {
    // Members come as kind, status, message, errors, with status null for client errors.
    EXPECT_EQ(
        to_json_text(ApiError::client("Sign-in was cancelled.")),
        R"({"kind":"client_error","status":null,"message":"Sign-in was cancelled.","errors":{}})");

    const nlohmann::json body = parsed(R"({
        "message": "Check \"these\"\nfields.",
        "errors": {"password": ["too short"], "email": ["taken", "invalid"], "Zip": "bad"}})");
    // Field names come out in byte order, so "Zip" precedes "email", and a lone string value
    // becomes a one-element list.
    EXPECT_EQ(to_json_text(failure(422, body, {})),
              R"({"kind":"validation","status":422,"message":"Check \"these\"\nfields.",)"
              R"("errors":{"Zip":["bad"],"email":["taken","invalid"],"password":["too short"]}})");
}

TEST(ToJsonText, StaysValidJsonForInvalidUtf8) {
    const std::string text = to_json_text(ApiError::client("bad \xFF byte"));
    // The invalid byte is written as EF BF BD, the UTF-8 form of U+FFFD, so the output stays valid
    // JSON.
    EXPECT_EQ(text,
              "{\"kind\":\"client_error\",\"status\":null,\"message\":\"bad \xEF\xBF\xBD "
              "byte\",\"errors\":{}}");
}

}  // namespace
}  // namespace kivo
