// Which locations documents give an IKEv2 plan, and which message each fault gives.
#include <gtest/gtest.h>

#include <functional>

#include "kivo/build_config.h"
#include "vpn/connection_plan.h"

namespace kivo::vpn {
namespace {

// Item 12 (group 1) carries its own credentials. Items 20 (group 2) and 40 (group 4) take theirs
// from "user". Item 40's identities are empty or not text. Item -3 shows that negative ids match.
json::Value document() {
    return json::parse(R"({
        "completed": true,
        "user": {"email": "me@example.org", "passwordText": "account,secret"},
        "vpns": [
            {"id": 12, "groupId": 1, "server": "de1.example.net", "username": "u12",
             "password": "p12", "localId": "local.example", "remoteId": "remote.example"},
            {"id": 20, "groupId": 2, "server": "fr.example.net"},
            {"id": 40, "groupId": 4, "server": "us.example.net", "localId": "", "remoteId": 7},
            {"id": -3, "groupId": 1, "server": "neg.example.net", "username": "n", "password": "n"}
        ]
    })")
        .value();
}

// Returns a reference, so each change made through it lands in the document.
json::Value& item(json::Value& doc, std::size_t index) {
    return doc["vpns"][index];
}

// An empty message means a plan is expected, and its server must equal `server`.
struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    std::int64_t location;
    // A message, or the server of the plan expected.
    std::string_view message;
    std::string_view server = {};
};

// 512 bytes is the longest server accepted; the same string serves as the longest accepted
// password.
const std::string max_server(512, 's');

// The table fixes the order of the checks. "completed" must be the boolean true. The id must be an
// integer, so 12.0 and "12" miss. Then the group is checked, then the settings, then the
// credentials. Limits count bytes: 511 'r' plus é (two bytes in UTF-8) makes 513 and is refused.
const Case cases[] = {
    {"group 1 plan", [](json::Value&) {}, 12, {}, "de1.example.net"},
    {"negative id matches", [](json::Value&) {}, -3, {}, "neg.example.net"},
    {"completed false", [](json::Value& d) { d["completed"] = false; }, 12, data_incomplete},
    {"completed missing", [](json::Value& d) { d.erase("completed"); }, 12, data_incomplete},
    {"completed as text", [](json::Value& d) { d["completed"] = "true"; }, 12, data_incomplete},
    {"no vpns", [](json::Value& d) { d.erase("vpns"); }, 12, location_unavailable},
    {"vpns not an array", [](json::Value& d) { d["vpns"] = json::Value::object(); }, 12,
     location_unavailable},
    {"empty vpns", [](json::Value& d) { d["vpns"] = json::Value::array(); }, 12,
     location_unavailable},
    {"unknown id", [](json::Value&) {}, 13, location_unavailable},
    {"id as text", [](json::Value& d) { item(d, 0)["id"] = "12"; }, 12, location_unavailable},
    {"id with fraction", [](json::Value& d) { item(d, 0)["id"] = 12.5; }, 12, location_unavailable},
    {"id written as float", [](json::Value& d) { item(d, 0)["id"] = 12.0; }, 12,
     location_unavailable},
    {"non-objects passed over",
     [](json::Value& d) {
         // Numbers, text and null placed before the match are passed over instead of failing the
         // lookup.
         d["vpns"].insert(d["vpns"].begin(), {12, "x", nullptr});
     },
     12,
     {},
     "de1.example.net"},
    {"first of two with the id",
     [](json::Value& d) {
         // The copy keeps id 12, and the plan still comes from the first item with that id.
         auto twin = item(d, 0);
         twin["server"] = "second.example.net";
         d["vpns"].push_back(twin);
     },
     12,
     {},
     "de1.example.net"},
    {"group 3", [](json::Value& d) { item(d, 0)["groupId"] = 3; }, 12, not_a_server},
    {"group missing", [](json::Value& d) { item(d, 0).erase("groupId"); }, 12, not_a_server},
    {"group fractional", [](json::Value& d) { item(d, 0)["groupId"] = 1.5; }, 12, not_a_server},
    {"group as text", [](json::Value& d) { item(d, 0)["groupId"] = "1"; }, 12, not_a_server},
    {"group 2 without user", [](json::Value& d) { d.erase("user"); }, 20, settings_invalid},
    {"group 4 user not an object", [](json::Value& d) { d["user"] = "me"; }, 40, settings_invalid},
    {"server of 512 bytes",
     [](json::Value& d) { item(d, 0)["server"] = max_server; },
     12,
     {},
     max_server},
    {"server of 513 bytes", [](json::Value& d) { item(d, 0)["server"] = max_server + "s"; }, 12,
     settings_invalid},
    {"server missing", [](json::Value& d) { item(d, 0).erase("server"); }, 12, settings_invalid},
    {"server not text", [](json::Value& d) { item(d, 0)["server"] = 5; }, 12, settings_invalid},
    {"server with comma", [](json::Value& d) { item(d, 0)["server"] = "a,b"; }, 12,
     settings_invalid},
    {"server with tab", [](json::Value& d) { item(d, 0)["server"] = "a\tb"; }, 12,
     settings_invalid},
    {"server with backslash", [](json::Value& d) { item(d, 0)["server"] = "a\\b"; }, 12,
     settings_invalid},
    {"server with DEL", [](json::Value& d) { item(d, 0)["server"] = "a\x7f"; }, 12,
     settings_invalid},
    {"user name with U+0085", [](json::Value& d) { item(d, 0)["username"] = "u\u0085"; }, 12,
     settings_invalid},
    {"user name with U+00A0 is fine",
     [](json::Value& d) { item(d, 0)["username"] = "u\u00a0"; },
     12,
     {},
     "de1.example.net"},
    {"user name empty", [](json::Value& d) { item(d, 0)["username"] = ""; }, 12, settings_invalid},
    {"local id with comma", [](json::Value& d) { item(d, 0)["localId"] = "a,b"; }, 12,
     settings_invalid},
    {"remote id of 513 bytes",
     [](json::Value& d) { item(d, 0)["remoteId"] = std::string(511, 'r') + "\u00e9"; }, 12,
     settings_invalid},
    {"bad server before bad password",
     [](json::Value& d) {
         // Both fields are bad, yet settings_invalid wins, because settings are checked before
         // credentials.
         item(d, 0)["server"] = "";
         item(d, 0)["password"] = "";
     },
     12, settings_invalid},
    {"password with comma and backslash",
     [](json::Value& d) { item(d, 0)["password"] = "a,b\\c"; },
     12,
     {},
     "de1.example.net"},
    {"password with LF", [](json::Value& d) { item(d, 0)["password"] = "a\nb"; }, 12,
     credentials_invalid},
    {"password with CR", [](json::Value& d) { item(d, 0)["password"] = "a\rb"; }, 12,
     credentials_invalid},
    {"password with NUL", [](json::Value& d) { item(d, 0)["password"] = std::string("a\0b", 3); },
     12, credentials_invalid},
    {"password of 512 bytes",
     [](json::Value& d) { item(d, 0)["password"] = max_server; },
     12,
     {},
     "de1.example.net"},
    {"password of 513 bytes", [](json::Value& d) { item(d, 0)["password"] = max_server + "p"; }, 12,
     credentials_invalid},
    {"password empty", [](json::Value& d) { item(d, 0)["password"] = ""; }, 12,
     credentials_invalid},
    {"group 2 password missing", [](json::Value& d) { d["user"].erase("passwordText"); }, 20,
     credentials_invalid},
};

// Applies each case's change to a fresh document, then expects either the exact message or a plan
// for the location asked.
TEST(Ikev2Plan, Cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = document();
        c.change(doc);
        auto plan = ikev2_plan(doc, c.location);
        if (!c.message.empty()) {
            EXPECT_EQ(plan, std::unexpected(std::string(c.message)));
        } else {
            ASSERT_TRUE(plan.has_value()) << plan.error();
            EXPECT_EQ(plan->server, c.server);
            EXPECT_EQ(plan->location_id, c.location);
        }
    }
}

TEST(Ikev2Plan, CredentialsAndIdentitiesBySource) {
    auto doc = document();
    auto own = ikev2_plan(doc, 12).value();
    EXPECT_EQ(own.username, "u12");
    EXPECT_EQ(own.password, "p12");
    EXPECT_EQ(own.local_id, "local.example");
    EXPECT_EQ(own.remote_id, "remote.example");

    // Groups 2 and 4 take the account's email and passwordText as their credentials.
    for (std::int64_t id : {20, 40}) {
        auto account = ikev2_plan(doc, id).value();
        EXPECT_EQ(account.username, "me@example.org");
        EXPECT_EQ(account.password, "account,secret");
        // Empty and non-text identities fall back to the provider's domain.
        EXPECT_EQ(account.local_id, build::ike_domain);
        EXPECT_EQ(account.remote_id, build::ike_domain);
    }
}

}  // namespace
}  // namespace kivo::vpn
