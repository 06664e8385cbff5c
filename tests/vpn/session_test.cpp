// The registry, status and disconnect against a fake nmcli.
#include <gtest/gtest.h>

#include "break_lock.h"
#include "lab.h"
#include "vpn/session.h"

namespace kivo::vpn {
namespace {

using testing::Lab;
using testing::test_uuid;

// The exact argument lines the fake nmcli records: the query that status and the teardown check
// use, and the down and delete of the teardown. Tests compare lab.calls() against sequences of
// these, so any change in the arguments or in the order of the calls shows up as a mismatch.
const std::string uuid_query = "nmcli -t -f UUID connection show --active";
const std::string down = "nmcli --wait 5 connection down uuid " + std::string(test_uuid);
const std::string remove = "nmcli --wait 5 connection delete uuid " + std::string(test_uuid);

// A stored status of connected, ipv4 on, ipv6 off, location 42 and protocol "ikev2". The field
// order follows the to_json test below: Status{true, false, true, ...} dumps as connected true,
// ipv4 false, ipv6 true.
const Status connected_status{true, true, false, 42, "ikev2"};

// Each test builds its VpnContext from the fixture's Lab platform and Registry. Status and
// disconnect therefore run the lab's fakes against the same registry the test filled through
// register_session.
class SessionRegistry : public ::testing::Test {
protected:
    void TearDown() override {
        // The lock must succeed and the optional must hold a session. A test that ends with a
        // session still registered, such as an unconfirmed teardown, would otherwise leave its
        // sleeper running after the fixture is gone.
        if (auto held = registry.lock(); held && **held) {
            (**held)->worker.kill();
            (**held)->worker.wait();
        }
    }

    pid_t register_session(Child worker, Status stored = connected_status) {
        auto held = registry.lock();
        // The pid is read before the worker is moved into the Session, because after the move only
        // the registry holds it.
        pid_t pid = worker.pid();
        held.value()->emplace(Session{stored, std::string(test_uuid), std::move(worker)});
        return pid;
    }

    bool registered() {
        auto held = registry.lock();
        // A lock that fails counts as nothing registered, the same as an empty registry.
        return held && held.value()->has_value();
    }

    VpnContext context() { return {lab.platform, registry}; }

    Lab lab;
    Registry registry;
};

// Members are dumped in byte order. A default Status has no location or protocol, so both come out
// as null rather than 0 or "".
TEST(StatusJson, MembersInTheirFixedOrder) {
    EXPECT_EQ(
        json::dump(to_json(Status{})),
        R"({"connected":false,"ipv4":false,"ipv6":false,"location_id":null,"protocol":null})");
    EXPECT_EQ(
        json::dump(to_json(Status{true, false, true, -7, "wireguard"})),
        R"({"connected":true,"ipv4":false,"ipv6":true,"location_id":-7,"protocol":"wireguard"})");
}

// Lists matches the uuid only as a whole line. A trailing "\n" or "\r\n" is dropped, but "\r\r\n"
// leaves a '\r' behind. A leading space, a line one character short, an extra digit or a byte
// before the uuid all fail. Empty output lists nothing.
TEST(SessionLists, MatchesWholeLinesOnly) {
    const std::string uuid(test_uuid);
    struct Case {
        std::string output;
        bool listed;
    };
    const Case cases[] = {
        {"", false},
        {uuid, true},
        {uuid + "\n", true},
        {uuid + "\r\n", true},
        {"other\n" + uuid + "\r\nmore\n", true},
        {uuid + "\r\r\n", false},
        {" " + uuid + "\n", false},
        {uuid.substr(0, 35) + "\n", false},
        {uuid + "0\n", false},
        {"\xff" + uuid + "\n", false},
    };
    for (const auto& c : cases) {
        // The output is streamed so that a failing case shows which text it was.
        EXPECT_EQ(lists(c.output, uuid), c.listed) << c.output;
    }
}

// With no session, both calls answer the default Status and no nmcli process is started.
TEST_F(SessionRegistry, EmptyRegistryAnswersDisconnectedAndStartsNothing) {
    EXPECT_EQ(status(context()), Status{});
    EXPECT_EQ(disconnect(context()), Status{});
    EXPECT_TRUE(lab.calls().empty());
}

// With the profile listed and the worker alive, one query is enough. Status answers the stored
// value and leaves the worker running and unreaped.
TEST_F(SessionRegistry, ConnectedSessionAnswersItsStoredStatus) {
    lab.add_active_profile(test_uuid);
    auto pid = register_session(testing::start_sleeper());
    EXPECT_EQ(status(context()), connected_status);
    EXPECT_EQ(lab.calls(), std::vector{uuid_query});
    EXPECT_FALSE(testing::reaped(pid));
}

// Each unreadable answer gives status_unavailable and keeps the session: exit code 1, a hang past
// the nmcli limit, and a binary that does not exist. Only two queries are recorded because the
// missing binary never reaches the recording fake.
TEST_F(SessionRegistry, NetworkManagerUnreadableKeepsTheSession) {
    lab.add_active_profile(test_uuid);
    register_session(testing::start_sleeper());
    // The limit is shortened so that the "hang" case ends after half a second.
    lab.platform.nmcli_limit = std::chrono::milliseconds(500);

    lab.set({{"backend", {{"uuid_show", 1}}}});
    EXPECT_EQ(status(context()), std::unexpected(std::string(status_unavailable)));
    lab.set({{"backend", {{"uuid_show", "hang"}}}});
    EXPECT_EQ(status(context()), std::unexpected(std::string(status_unavailable)));
    lab.platform.nmcli = (lab.root / "no-such-nmcli").string();
    EXPECT_EQ(status(context()), std::unexpected(std::string(status_unavailable)));

    EXPECT_TRUE(registered());
    EXPECT_EQ(lab.calls(), (std::vector{uuid_query, uuid_query}));
}

// No profile was added, so the query finds none. Status then tears down with down, delete and a
// confirming query, kills and reaps the worker, empties the registry and answers disconnected.
TEST_F(SessionRegistry, ProfileGoneWhileWorkerRunsTearsDown) {
    auto pid = register_session(testing::start_sleeper());
    EXPECT_EQ(status(context()), Status{});
    EXPECT_EQ(lab.calls(), (std::vector{uuid_query, down, remove, uuid_query}));
    EXPECT_TRUE(testing::reaped(pid));
    EXPECT_FALSE(registered());
}

// An exited worker with its profile still listed gets the same teardown. The empty profile list in
// the fake's state shows that down and delete took effect.
TEST_F(SessionRegistry, WorkerEndedWhileProfileUpTearsDown) {
    lab.add_active_profile(test_uuid);
    auto pid = register_session(testing::start_exited());
    EXPECT_EQ(status(context()), Status{});
    EXPECT_EQ(lab.calls(), (std::vector{uuid_query, down, remove, uuid_query}));
    EXPECT_TRUE(testing::reaped(pid));
    EXPECT_TRUE(lab.state()["profiles"].empty());
    EXPECT_FALSE(registered());
}

TEST_F(SessionRegistry, UnconfirmedTeardownKeepsSessionAndIsRetried) {
    register_session(testing::start_exited());
    lab.add_active_profile(test_uuid);
    // NetworkManager ignores the first down and delete.
    json::Value ignored = {{"rc", 0}, {"effect", false}};
    // Each behaviour list gives one entry per call. The first down and delete return 0 but change
    // nothing, so the profile stays listed.
    lab.set({{"behaviour", {{"nmcli_down", {ignored, 0}}, {"nmcli_delete", {ignored, 0}}}}});

    // The confirming query still lists the profile, so the answer is teardown_unconfirmed. The
    // session is kept so that the next status can retry the teardown, and that retry succeeds.
    EXPECT_EQ(status(context()), std::unexpected(std::string(teardown_unconfirmed)));
    EXPECT_TRUE(registered());
    EXPECT_EQ(status(context()), Status{});
    EXPECT_FALSE(registered());
}

// Disconnect skips the initial query. With no active profile, down and delete both fail, yet the
// final query no longer lists the uuid, and that alone counts as confirmation.
TEST_F(SessionRegistry, DisconnectTearsDownWithoutAskingFirst) {
    auto pid = register_session(testing::start_sleeper());
    EXPECT_EQ(disconnect(context()), Status{});
    // The profile was already gone: both calls fail, the check confirms.
    EXPECT_EQ(lab.calls(), (std::vector{down, remove, uuid_query}));
    EXPECT_TRUE(testing::reaped(pid));
    EXPECT_FALSE(registered());
}

TEST_F(SessionRegistry, DisconnectUnconfirmedLeavesWorkerAndStatusRetries) {
    lab.add_active_profile(test_uuid);
    auto pid = register_session(testing::start_sleeper());
    json::Value ignored = {{"rc", 0}, {"effect", false}};
    lab.set({{"behaviour", {{"nmcli_down", {ignored, 0}}, {"nmcli_delete", {ignored, 0}}}}});

    // An unconfirmed disconnect answers teardown_unconfirmed_armed and neither kills nor reaps the
    // worker.
    EXPECT_EQ(disconnect(context()), std::unexpected(std::string(teardown_unconfirmed_armed)));
    EXPECT_TRUE(registered());
    EXPECT_FALSE(testing::reaped(pid));

    // The profile is still up and the worker runs, yet the session is no longer reported as
    // connected: the poll retries the teardown.
    EXPECT_EQ(status(context()), Status{});
    EXPECT_TRUE(testing::reaped(pid));
    // The second round has no query before its down, which shows that status on an armed session
    // goes straight to the teardown.
    EXPECT_EQ(lab.calls(), (std::vector{down, remove, uuid_query, down, remove, uuid_query}));
}

TEST_F(SessionRegistry, UnreadableNetworkManagerLeavesTeardownUnconfirmed) {
    auto pid = register_session(testing::start_sleeper());
    // With nmcli missing, no call is recorded and nothing can confirm the teardown, so the worker
    // is left alive.
    lab.platform.nmcli = (lab.root / "no-such-nmcli").string();
    EXPECT_EQ(disconnect(context()), std::unexpected(std::string(teardown_unconfirmed_armed)));
    EXPECT_FALSE(testing::reaped(pid));
    EXPECT_TRUE(registered());
}

TEST_F(SessionRegistry, BrokenRegistryAnswersBusy) {
    // Break_lock makes every registry lock fail. Both entry points then answer session_busy before
    // any nmcli call.
    kivo::testing::break_lock(registry);
    EXPECT_EQ(status(context()), std::unexpected(std::string(session_busy)));
    EXPECT_EQ(disconnect(context()), std::unexpected(std::string(session_busy)));
    EXPECT_TRUE(lab.calls().empty());
}

}  // namespace
}  // namespace kivo::vpn
