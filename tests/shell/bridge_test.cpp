/*
 * Tests read_call, which accepts a page message only when it is a JSON object whose key matches
 * this start's key exactly. Every refusal is reported with the not-found sentence for the named
 * command, or with an empty name when no command can be read. It also tests envelope, which wraps
 * an answer for the page. The table rows double as seeds for the bridge_call fuzz corpus.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include "seeds.h"

namespace kivo::shell {
namespace {

constexpr std::string_view key = "k3y-_0123456789abcdefghijklmnopqrstuvwxyzAB";

TEST(Bridge, ACallNeedsTheKeyOfThisStart) {
    struct Case {
        std::string_view message;
        std::string refusal;  // empty: accepted
    };
    // The third row differs from the accepted key only in the case of its last letter, and it is
    // refused like a missing or non-string key.
    const Case cases[] = {
        {R"({"key":"k3y-_0123456789abcdefghijklmnopqrstuvwxyzAB","command":"vpn_status","args":null})",
         ""},
        {R"({"command":"vpn_status","args":null})", "Command vpn_status not found"},
        {R"({"key":"k3y-_0123456789abcdefghijklmnopqrstuvwxyzAb","command":"vpn_status"})",
         "Command vpn_status not found"},
        {R"({"key":"k3y","command":"open_external"})", "Command open_external not found"},
        {R"({"key":42,"command":"open_external"})", "Command open_external not found"},
        {R"(["vpn_status"])", "Command  not found"},
        {"not json", "Command  not found"},
        {"", "Command  not found"},
    };
    std::size_t row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // When KIVO_FUZZ_SEEDS is set, each message is also written as a seed, with the row
        // counter as its file number.
        testing::write_seed("bridge_call", row++, c.message);
        auto call = read_call(c.message, key);
        if (c.refusal.empty()) {
            ASSERT_TRUE(call);
            EXPECT_EQ(call->command, "vpn_status");
        } else {
            ASSERT_FALSE(call);
            EXPECT_EQ(call.error(), c.refusal);
        }
    }
}

TEST(Bridge, ArgumentsKeepThePagesMemberOrder) {
    auto call = read_call(
        R"({"key":"k3y-_0123456789abcdefghijklmnopqrstuvwxyzAB","command":"vpn_connect","args":{"protocol":1,"locationId":"x"}})",
        key);
    ASSERT_TRUE(call);
    // The arguments are dumped in the page's member order, not in sorted order.
    EXPECT_EQ(json::dump(call->args), R"({"protocol":1,"locationId":"x"})");
}

TEST(Bridge, EnvelopeCarriesTheAnswerTextUnchanged) {
    // An answer's text is placed verbatim as the value, while error text becomes a JSON string
    // under error.
    EXPECT_EQ(envelope(Answer{true, R"({"b":1,"a":2})"}), R"({"ok":true,"value":{"b":1,"a":2}})");
    EXPECT_EQ(envelope(Answer::error_text("Command x not found")),
              R"({"ok":false,"error":"Command x not found"})");
}

}  // namespace
}  // namespace kivo::shell
