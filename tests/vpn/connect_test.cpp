// Connect against the fake system: the real embedded worker where the whole road matters, a
// stand-in worker where only the back end's decision does.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "break_lock.h"
#include "lab.h"
#include "vpn/connect.h"
#include "worker/worker_script.h"

namespace kivo::vpn {
namespace {

using testing::Lab;

// The comma and backslash make the password easy to spot in arguments and files; in the worker's
// JSON input the backslash shows up escaped once.
constexpr std::string_view password = "pa55,w0rd\\secret";

// One complete group 1 location with id 12, carrying its own credentials and identities, inside a
// document marked completed.
json::Value locations_document() {
    json::Value item = {{"id", 12},
                        {"groupId", 1},
                        {"server", "de1.example.net"},
                        {"username", "u12"},
                        {"password", password},
                        {"localId", "local.example"},
                        {"remoteId", "remote.example"}};
    return {{"completed", true}, {"vpns", {item}}};
}

// What the payload source hands back for WireGuard; the worker must then receive it as one dumped
// line.
json::Value wireguard_input() {
    return {{"data", {{"endpoint", "wg.example.net:51820"}}},
            {"private_key", "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs="},
            {"protocol", "wireguard"}};
}

// A missing file makes the stream fail, so the iterators meet at once and the result is empty.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Each test gets a fresh Lab, an empty Registry and a temp directory inside the lab root, so the
// private directories an attempt makes can be counted.
class Connect : public ::testing::Test {
protected:
    Connect() {
        // Ignoring SIGPIPE keeps the test process alive when a child closes its input before a
        // write to it ends.
        signal(SIGPIPE, SIG_IGN);
        std::filesystem::create_directory(temp);
        // Connect takes its temporary directory from TMPDIR, so every worker directory lands in
        // temp.
        setenv("TMPDIR", temp.c_str(), 1);
    }

    // The check is skipped when the lock is broken or nothing is registered; otherwise the
    // registered worker is killed and reaped so it does not outlive the test.
    void TearDown() override {
        if (auto held = registry.lock(); held && **held) {
            (**held)->worker.kill();
            (**held)->worker.wait();
        }
    }

    // Always asks for location 12 with the fixture's sources; location_reads counts calls here,
    // not runs of the locations source.
    ApiResult<Status> attempt(std::string_view protocol = "auto") {
        ++location_reads;
        return connect({lab.platform, registry}, locations, wireguard, 12, protocol);
    }

    // Replaces the interpreter with the lab's fake worker, which answers as the script stored in
    // the lab state says, so the test checks only how the back end judges that answer.
    void use_stand_in(const json::Value& script) {
        lab.platform.python = (lab.root / "bin" / "fake-worker").string();
        lab.set({{"worker", script}});
    }

    // Lists the top-level entries of temp; the tests count them to learn how many attempts got as
    // far as preparing a worker.
    std::vector<std::filesystem::path> private_directories() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(temp)) {
            found.push_back(entry.path());
        }
        return found;
    }

    // Gives nullopt both when no session is registered and when the lock is broken.
    std::optional<Status> registered_status() {
        auto held = registry.lock();
        if (!held || !**held) {
            return std::nullopt;
        }
        return (**held)->status;
    }

    Lab lab;
    Registry registry;
    std::filesystem::path temp = lab.root / "tmp";
    int location_reads = 0;
    // The default locations source always succeeds; tests swap it to make an attempt stop at this
    // step.
    LocationsSource locations = [] { return ApiResult<json::Value>(locations_document()); };
    std::vector<json::Value> payload_documents;
    // Records every document it is given and checks that the location id is 12.
    PayloadSource wireguard = [this](const json::Value& document, std::int64_t location_id) {
        payload_documents.push_back(document);
        EXPECT_EQ(location_id, 12);
        return ApiResult<json::Value>(wireguard_input());
    };
};

// Builds the client error connect returns for a sentence, so a whole result can be compared.
std::unexpected<ApiError> client(std::string_view sentence) {
    return std::unexpected(ApiError::client(std::string(sentence)));
}

TEST_F(Connect, RealWorkerConnectsAndDisconnects) {
    auto connected = attempt("auto");
    // With "auto" the attempt ends on IKEv2; the flags are connected, IPv4 and IPv6, followed by
    // the location id.
    ASSERT_EQ(connected, (Status{true, true, true, 12, "ikev2"}));
    ASSERT_TRUE(registered_status().has_value());

    // The worker got its secret only through nmcli's standard input, never as an argument.
    for (const auto& argument : lab.every_argument()) {
        EXPECT_EQ(argument.find(password), std::string::npos) << argument;
    }
    // Exactly one private directory, mode 0700, that holds the embedded worker script byte for
    // byte.
    auto directories = private_directories();
    ASSERT_EQ(directories.size(), 1U);
    struct stat info {};
    ASSERT_EQ(stat(directories[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
    EXPECT_EQ(read_file(directories[0] / "vpn-session.py"), worker::script());
    // Walks temp at every depth, so a copy of the password in any nested file would be found.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp)) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(read_file(entry.path()).find(password), std::string::npos);
        }
    }
    auto uuid = directories[0].filename().string().substr(std::string("vpn-kivo-").size());
    // The transcript entries with mode "test" are only the two active-connection queries, types
    // first and UUIDs second.
    EXPECT_EQ(lab.calls("test"),
              (std::vector<std::string>{"nmcli -t -f TYPE connection show --active",
                                        "nmcli -t -f UUID connection show --active"}));

    // Status gives back what connect registered; disconnect answers an empty Status and
    // unregisters the session.
    EXPECT_EQ(status({lab.platform, registry}), *connected);
    EXPECT_EQ(disconnect({lab.platform, registry}), Status{});
    EXPECT_FALSE(registered_status().has_value());
    EXPECT_FALSE(lab.state()["profiles"].contains(uuid));
}

TEST_F(Connect, RealWorkerSilentPastTheLimitIsTornDown) {
    // nmcli's profile add never returns, so the worker never answers and the 500 ms result limit
    // ends the attempt.
    lab.set({{"behaviour", {{"nmcli_add", "hang"}}}});
    lab.platform.result_limit = std::chrono::milliseconds(500);
    EXPECT_EQ(attempt(), client(not_established));
    EXPECT_FALSE(registered_status().has_value());
    auto calls = lab.calls("test");
    // Of the four calls, the second takes the profile down and the third deletes it, both by uuid.
    ASSERT_EQ(calls.size(), 4U);
    EXPECT_TRUE(calls[1].starts_with("nmcli --wait 5 connection down uuid "));
    EXPECT_TRUE(calls[2].starts_with("nmcli --wait 5 connection delete uuid "));
}

TEST_F(Connect, ProtocolCheckedBeforeTheRegistry) {
    // With the lock broken, any registry access gives session_busy, so getting
    // unsupported_protocol proves the protocol is checked first.
    kivo::testing::break_lock(registry);
    // Protocols must match exactly: case, an empty name and a trailing space are all refused.
    for (auto protocol : {"Auto", "IKEv2", "WireGuard", "", "auto "}) {
        EXPECT_EQ(attempt(protocol), client(unsupported_protocol)) << protocol;
    }
    EXPECT_EQ(attempt("auto"), client(session_busy));
    // The transcript is empty, so no tool ran for any of these attempts.
    EXPECT_TRUE(lab.calls().empty());
}

TEST_F(Connect, RefusedWhileASessionIsRegistered) {
    {
        auto held = registry.lock();
        // A session with a sleeping child counts as registered; TearDown kills that child.
        held.value()->emplace(Session{Status{}, "x", testing::start_sleeper()});
    }
    EXPECT_EQ(attempt(), client(already_registered));
    EXPECT_TRUE(lab.calls().empty());
}

TEST_F(Connect, OtherActiveConnections) {
    // The locations read fails on purpose: reaching it means the attempt was not refused.
    locations = [] { return ApiResult<json::Value>(std::unexpected(session_expired())); };
    struct Case {
        json::Value types;
        std::optional<std::string_view> refusal;
    };
    // A line counts as a VPN only when it is "vpn" or "wireguard" once the line ending, CR
    // included, is dropped; "vpn-x" and " VPN" do not count. A nonzero exit gives cannot_inspect
    // even when the output is harmless.
    const Case cases[] = {
        {json::Value{{"stdout", "802-3-ethernet\nvpn\n"}}, another_vpn},
        {json::Value{{"stdout", "wireguard\r\n"}}, another_vpn},
        {json::Value{{"stdout", "802-3-ethernet\nvpn-x\nloopback\n VPN\n"}}, std::nullopt},
        {json::Value{{"stdout", ""}}, std::nullopt},
        {json::Value{{"rc", 4}, {"stdout", "802-3-ethernet\n"}}, cannot_inspect},
    };
    for (const auto& c : cases) {
        lab.set({{"backend", {{"types", c.types}}}});
        auto answer = attempt();
        if (c.refusal) {
            EXPECT_EQ(answer, client(*c.refusal)) << c.types;
        } else {
            EXPECT_EQ(answer, std::unexpected(session_expired())) << c.types;
        }
    }
    // An nmcli that hangs past its limit and an nmcli that does not exist both give
    // cannot_inspect.
    lab.platform.nmcli_limit = std::chrono::milliseconds(500);
    lab.set({{"backend", {{"types", "hang"}}}});
    EXPECT_EQ(attempt(), client(cannot_inspect));
    lab.platform.nmcli = (lab.root / "missing").string();
    EXPECT_EQ(attempt(), client(cannot_inspect));
    // None of the refused attempts got as far as making a private directory.
    EXPECT_TRUE(private_directories().empty());
}

TEST_F(Connect, PlanOrPayloadFailureStartsNothing) {
    // A client error from the payload source reaches the caller unchanged.
    const ApiError refused = ApiError::client("WireGuard is not available at this location.");
    wireguard = [&](const json::Value&, std::int64_t) {
        return ApiResult<json::Value>(std::unexpected(refused));
    };
    EXPECT_EQ(attempt("wireguard"), std::unexpected(refused));
    // An incomplete locations document is refused with its own message.
    locations = [] {
        auto doc = locations_document();
        doc["completed"] = false;
        return ApiResult<json::Value>(doc);
    };
    EXPECT_EQ(attempt(), client("VPN data is incomplete."));
    EXPECT_TRUE(private_directories().empty());
    EXPECT_FALSE(registered_status().has_value());
}

TEST_F(Connect, WireguardHandsTheWorkerThePayloadAndRecordsItsProtocol) {
    use_stand_in({{"answer", "{\"connected\": true, \"ipv4\": true, \"ipv6\": true}\n"}});
    EXPECT_EQ(attempt("wireguard"), (Status{true, true, true, 12, "wireguard"}));
    // The payload works on the full document the locations read gave.
    EXPECT_EQ(payload_documents, std::vector<json::Value>{locations_document()});
    // The worker reads the WireGuard payload as one dumped line ending in a newline.
    EXPECT_EQ(lab.state()["worker_input"], json::dump(wireguard_input()) + "\n");
    EXPECT_EQ(status({lab.platform, registry}), (Status{true, true, true, 12, "wireguard"}));
    // The private key never shows up in any argument given to nmcli or the worker.
    for (const auto& argument : lab.every_argument()) {
        EXPECT_EQ(argument.find(wireguard_input()["private_key"].get<std::string>()),
                  std::string::npos)
            << argument;
    }
}

TEST_F(Connect, WorkerInputIsOneCompactSortedLine) {
    use_stand_in({{"answer", "{\"connected\": true, \"ipv4\": true, \"ipv6\": false}\n"}});
    EXPECT_EQ(attempt("ikev2"), (Status{true, true, false, 12, "ikev2"}));
    // The IKEv2 input is the plan's fields plus the protocol, with keys sorted, no spaces, and one
    // trailing newline.
    EXPECT_EQ(lab.state()["worker_input"],
              R"({"localId":"local.example","password":"pa55,w0rd\\secret","protocol":"ikev2",)"
              R"("remoteId":"remote.example","server":"de1.example.net","username":"u12"})"
              "\n");
}

TEST_F(Connect, DecisionOnTheResultLine) {
    struct Case {
        std::string answer;
        std::optional<Status> connected;
    };
    // Only the first line of the answer decides the result. "connected" must be the literal true.
    // An IPv4 or IPv6 flag is true only when it is literal true; text, or a missing flag, counts
    // as false. Non-objects, non-JSON and an empty answer all mean not established.
    const Case cases[] = {
        {R"({"connected": true, "ipv4": "true", "ipv6": true})"
         "\n",
         Status{true, false, true, 12, "ikev2"}},
        {R"({"connected": true})", Status{true, false, false, 12, "ikev2"}},
        {R"({"connected": true, "ipv4": true})"
         "\nnot json\n",
         Status{true, true, false, 12, "ikev2"}},
        {R"({"connected": "true", "ipv4": true})"
         "\n",
         std::nullopt},
        {R"({"connected": 1})"
         "\n",
         std::nullopt},
        {R"({"connected": false, "error": "worker text"})"
         "\n",
         std::nullopt},
        {"[true]\n", std::nullopt},
        {"connected\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        use_stand_in({{"answer", c.answer}});
        auto answer = attempt();
        if (c.connected) {
            EXPECT_EQ(answer, *c.connected);
            // Each connected case is disconnected so that the next case can register again.
            EXPECT_EQ(disconnect({lab.platform, registry}), Status{});
        } else {
            EXPECT_EQ(answer, client(not_established));
            EXPECT_FALSE(registered_status().has_value());
        }
    }
}

TEST_F(Connect, ConnectedAnswerWithoutAnActiveProfileFails) {
    use_stand_in({{"answer", "{\"connected\": true}\n"}, {"activate", false}});
    EXPECT_EQ(attempt(), client(not_established));
    EXPECT_FALSE(registered_status().has_value());
    auto calls = lab.calls("test");
    // Of the five calls, the third takes the profile down.
    ASSERT_EQ(calls.size(), 5U);
    EXPECT_TRUE(calls[2].starts_with("nmcli --wait 5 connection down uuid "));
}

TEST_F(Connect, UnconfirmedTeardownRegistersForTheNextCall) {
    use_stand_in({{"answer", "{\"connected\": false}\n"}});
    // Down and delete exit with 0 but have no effect, so the teardown stays unconfirmed.
    json::Value ignored = {{"rc", 0}, {"effect", false}};
    lab.set({{"behaviour", {{"nmcli_down", {ignored, 0}}, {"nmcli_delete", {ignored, 0}}}}});
    EXPECT_EQ(attempt(), client(not_established));
    // The unconfirmed session stays registered as not connected, which blocks the next attempt;
    // status then finds it gone and clears it.
    EXPECT_EQ(registered_status(), (Status{false, false, false, 12, "ikev2"}));
    EXPECT_EQ(attempt(), client(already_registered));
    EXPECT_EQ(status({lab.platform, registry}), Status{});
    EXPECT_FALSE(registered_status().has_value());
}

TEST_F(Connect, StandInThatHoldsItsOutputHitsTheLimit) {
    use_stand_in({{"answer", ""}, {"hold", true}});
    lab.platform.result_limit = std::chrono::milliseconds(300);
    EXPECT_EQ(attempt(), client(not_established));
    EXPECT_FALSE(registered_status().has_value());
}

TEST_F(Connect, AttemptsUseFreshNamesAndDirectories) {
    use_stand_in({{"answer", "{\"connected\": true}\n"}});
    ASSERT_TRUE(attempt().has_value());
    ASSERT_EQ(disconnect({lab.platform, registry}), Status{});
    ASSERT_TRUE(attempt().has_value());
    auto directories = private_directories();
    // Disconnect leaves the first directory in place, and the second attempt makes a new one
    // beside it.
    ASSERT_EQ(directories.size(), 2U);
    EXPECT_NE(directories[0], directories[1]);
}

TEST_F(Connect, PreparingAndStartingTheWorker) {
    auto directory = temp / "vpn-kivo-existing";
    std::filesystem::create_directory(directory);
    // A directory that already exists is refused, and no script is written into it.
    EXPECT_FALSE(place_worker_script(directory));
    EXPECT_FALSE(std::filesystem::exists(directory / "vpn-session.py"));
    // A missing parent directory is refused too.
    EXPECT_FALSE(place_worker_script(temp / "no-parent" / "vpn-kivo-x"));

    // A TMPDIR that does not exist gives cannot_prepare.
    setenv("TMPDIR", (temp / "missing").c_str(), 1);
    EXPECT_EQ(attempt(), client(cannot_prepare));
    setenv("TMPDIR", temp.c_str(), 1);
    // An interpreter that does not exist gives cannot_start, and nothing is registered.
    lab.platform.python = (lab.root / "no-python").string();
    EXPECT_EQ(attempt(), client(cannot_start));
    EXPECT_FALSE(registered_status().has_value());
}

TEST(TemporaryDirectory, FollowsTmpdir) {
    setenv("TMPDIR", "/var/tmp/x", 1);
    EXPECT_EQ(temporary_directory(), "/var/tmp/x");
    // An empty TMPDIR falls back to /tmp, the same as an unset one.
    setenv("TMPDIR", "", 1);
    EXPECT_EQ(temporary_directory(), "/tmp");
    unsetenv("TMPDIR");
    EXPECT_EQ(temporary_directory(), "/tmp");
}

}  // namespace
}  // namespace kivo::vpn
