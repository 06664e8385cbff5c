// UbuntuKeyring against a real gnome-keyring. Each CTest entry runs this program inside its own
// session from tests/fixtures/keyring_session.py; GLib keeps one session bus per process, so the
// sessions without a Secret Service or without a bus are entries of their own (KeyringUnavailable).
#include "auth/token_store.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"
#include "kivo/build_config.h"

namespace kivo::auth {
namespace {

// Adapts a plain free function to a unique_ptr deleter, so GLib objects are released on every
// return path.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* object) const { Free(object); }
};
// g_object_unref takes a gpointer, so this wrapper gives it the GSubprocess* signature the Deleter
// template needs.
void unref_object(GSubprocess* process) {
    g_object_unref(process);
}
using ProcessPtr = std::unique_ptr<GSubprocess, Deleter<GSubprocess, unref_object>>;
using BytesPtr = std::unique_ptr<GBytes, Deleter<GBytes, g_bytes_unref>>;
using ErrorPtr = std::unique_ptr<GError, Deleter<GError, g_error_free>>;

// Runs the fixture's helper on this session's bus: what it prints, or a failed assertion.
std::string keyring_helper(std::vector<std::string> arguments, std::string_view input = {}) {
    // The interpreter and the helper script come first, so arguments[2] below is the helper's
    // subcommand.
    arguments.insert(arguments.begin(), {"/usr/bin/python3", KIVO_KEYRING_FIXTURE});
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    // g_subprocess_newv needs a NULL-terminated argv; the pointers stay valid because arguments
    // outlives argv.
    argv.push_back(nullptr);

    GError* raw_error = nullptr;
    const ProcessPtr process(
        g_subprocess_newv(argv.data(),
                          static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                        G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                          &raw_error));
    // Owned at once, so the error is freed whether or not the start succeeded; on failure its
    // message is reported.
    ErrorPtr error(raw_error);
    if (process == nullptr) {
        ADD_FAILURE() << "cannot start the keyring helper: " << error->message;
        return {};
    }
    // Stdin is a pipe, so the input, possibly empty, is written and the pipe closed, and the
    // helper sees the end of its input.
    const BytesPtr sent(g_bytes_new(input.data(), input.size()));
    GBytes* raw_output = nullptr;
    // Writes the input, reads all of stdout and waits for the exit; stderr is not piped and goes
    // to the test's own stderr.
    const gboolean communicated = g_subprocess_communicate(process.get(), sent.get(), nullptr,
                                                           &raw_output, nullptr, &raw_error);
    error.reset(raw_error);
    const BytesPtr output(raw_output);
    // A helper that ran but did not exit successfully also counts as a failure. The failure is
    // recorded and an empty string returned, so the test goes on.
    if (communicated == FALSE || g_subprocess_get_successful(process.get()) == FALSE) {
        ADD_FAILURE() << "keyring helper failed: " << arguments[2];
        return {};
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(output.get(), &size));
    // The text is copied out before the BytesPtr frees the bytes.
    return std::string(data, size);
}

// The attributes of every item found by our two attributes, locked or not.
std::vector<json::Value> items(std::string_view account) {
    // The helper prints the items matching the application id and the account as a JSON array;
    // only each item's attributes are kept.
    const std::string listed =
        keyring_helper({"items", std::string(build::application_id), std::string(account)});
    std::vector<json::Value> attributes;
    if (const auto found = json::parse(listed); found && found->is_array()) {
        for (const json::Value& item : *found) {
            attributes.push_back(item.at("attributes"));
        }
    } else {
        // Anything other than a JSON array is recorded as a test failure.
        ADD_FAILURE() << "unexpected item list: " << listed;
    }
    return attributes;
}

// Locks the default collection for one scope; unlocking needs no prompt.
class LockedKeyring {
public:
    // The destructor unlocks, so the collection is unlocked again even when an ASSERT leaves the
    // scope early.
    LockedKeyring() { keyring_helper({"lock"}); }
    ~LockedKeyring() { keyring_helper({"unlock"}); }
    LockedKeyring(const LockedKeyring&) = delete;
    LockedKeyring& operator=(const LockedKeyring&) = delete;
};

using Stored = std::expected<std::optional<std::string>, std::string>;

// Results as text, so that a failed comparison says what came back.
std::string shown(const Stored& result) {
    // Failures, values and absences get different prefixes, so a comparison between different
    // kinds cannot pass by chance.
    if (!result) {
        return "error: " + result.error();
    }
    // PrintToString quotes and escapes the text, so NUL bytes and line feeds stay visible when a
    // comparison fails.
    return *result ? "text: " + testing::PrintToString(**result) : "nothing";
}
std::string shown(const std::expected<void, std::string>& result) {
    return result ? "done" : "error: " + result.error();
}
std::string shown(const ApiResult<std::string>& result) {
    return result ? "token: " + *result : "ApiError: " + to_json_text(result.error());
}

// Builds the expected string for a successful read through the same shown() path, so the two
// formats cannot drift apart.
std::string text(std::string_view value) {
    return shown(Stored(std::optional<std::string>(value)));
}
std::string error(std::string_view sentence) {
    return "error: " + std::string(sentence);
}
// The expected form of stored_token failing with a client error that carries the sentence.
std::string client_error(std::string_view sentence) {
    return shown(ApiResult<std::string>(std::unexpected(ApiError::client(std::string(sentence)))));
}
const std::string nothing = "nothing";
const std::string done = "done";

// Each test owns the item of an account named after it, so a failure cannot leak into the next.
class Keyring : public testing::Test {
protected:
    // The result is discarded because most tests have already removed the item or never wrote one.
    void TearDown() override { (void)UbuntuKeyring(account).remove(); }

    const std::string account =
        std::string("test-") + testing::UnitTest::GetInstance()->current_test_info()->name();
};

// Uses the default UbuntuKeyring, whose item is listed under access-token, instead of the per-test
// account. Each round removes the item again.
TEST_F(Keyring, BothStoredFormsRoundTripOnTheAccessTokenItem) {
    struct Case {
        std::string stored;
        std::string token;
    };
    // A plain token reads back as itself and a browser session text as the token inside it, while
    // get() returns the stored text unchanged either way.
    const Case cases[] = {
        {"eyJhbGciOi.J9-_~", "eyJhbGciOi.J9-_~"},
        {native_session_text("n4tive-t0ken"), "n4tive-t0ken"},
    };
    UbuntuKeyring keyring;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_EQ(shown(keyring.set(c.stored)), done);
        EXPECT_EQ(shown(keyring.get()), text(c.stored));
        EXPECT_EQ(shown(stored_token(keyring)), "token: " + c.token);
        // Our two attributes and no schema name that other clients would have to match. Once it
        // has reloaded its file, gnome-keyring itself shows its filler for items written without a
        // schema; a libsecret schema would show its own name there.
        const json::Value expected = {{"service", "rez.uvoriru.divuz"},
                                      {"username", "access-token"}};
        std::vector<json::Value> found = items("access-token");
        for (json::Value& attributes : found) {
            // Only the filler schema is dropped, so any other schema name still fails the
            // comparison.
            if (attributes.value("xdg:schema", "") == "org.freedesktop.Secret.Generic") {
                attributes.erase("xdg:schema");
            }
        }
        // Exactly one item, carrying exactly these two attributes.
        EXPECT_EQ(found, std::vector<json::Value>{expected});
        ASSERT_EQ(shown(keyring.remove()), done);
    }
}

// Surrounding whitespace with a line feed and characters of up to four UTF-8 bytes round-trip byte
// for byte. An empty secret reads back as empty text, not as nothing stored.
TEST_F(Keyring, KeepsAnyUtf8TextAsItIs) {
    UbuntuKeyring keyring(account);
    for (const std::string_view value : {"", " padded line\n", "t\u00e9\u20ac\U0001F600"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(value)));
        ASSERT_EQ(shown(keyring.set(value)), done);
        EXPECT_EQ(shown(keyring.get()), text(value));
    }
}

// A second set updates the existing item in place, and items() confirms that a single item exists.
TEST_F(Keyring, ReplacesTheSecretWithoutAddingAnItem) {
    UbuntuKeyring keyring(account);
    ASSERT_EQ(shown(keyring.set("first")), done);
    ASSERT_EQ(shown(keyring.set("second")), done);
    EXPECT_EQ(shown(keyring.get()), text("second"));
    EXPECT_EQ(items(account).size(), 1U);

    // Reloading its file after an unlock, gnome-keyring shows the item with an extra
    // "xdg:schema" attribute; writing by our two attributes must still find it.
    { const LockedKeyring locked; }
    // The empty block above locked the collection and unlocked it at once, only to make the daemon
    // reload its file before this write.
    ASSERT_EQ(shown(keyring.set("third")), done);
    EXPECT_EQ(shown(keyring.get()), text("third"));
    EXPECT_EQ(items(account).size(), 1U);
}

// Reading or removing an absent item is not an error, and stored_token turns the absence into
// session_expired. Removing twice also succeeds.
TEST_F(Keyring, MissingItemReadsAsNothingAndDeletesCleanly) {
    UbuntuKeyring keyring(account);
    EXPECT_EQ(shown(keyring.get()), nothing);
    EXPECT_EQ(shown(keyring.remove()), done);
    EXPECT_EQ(shown(stored_token(keyring)),
              shown(ApiResult<std::string>(std::unexpected(session_expired()))));

    ASSERT_EQ(shown(keyring.set("abc")), done);
    EXPECT_EQ(shown(keyring.remove()), done);
    EXPECT_EQ(shown(keyring.get()), nothing);
    EXPECT_TRUE(items(account).empty());
    EXPECT_EQ(shown(keyring.remove()), done);
}

// Two accounts under the same application id are separate items: removing one leaves the other
// readable.
TEST_F(Keyring, AccountsAreSeparateItems) {
    UbuntuKeyring first(account + "-key");
    UbuntuKeyring second(account + "-device");
    ASSERT_EQ(shown(first.set("key")), done);
    ASSERT_EQ(shown(second.set("device")), done);
    EXPECT_EQ(shown(first.remove()), done);
    EXPECT_EQ(shown(first.get()), nothing);
    EXPECT_EQ(shown(second.get()), text("device"));
    EXPECT_EQ(shown(second.remove()), done);
}

// The helper stores raw bytes, as another client could. get() refuses invalid or overlong UTF-8
// with the read-failure sentence but returns valid UTF-8 that contains a NUL in full.
TEST_F(Keyring, SecretsWrittenByOthersAreReadAsBytes) {
    struct Case {
        std::string name;
        std::string secret;
        std::string expected;
    };
    // The NUL case is built with an explicit length because a literal alone would stop at the NUL.
    const Case cases[] = {
        {"not UTF-8", "ab\xff\xfe", error(keyring_read_failed)},
        {"overlong encoding", "\xc0\xaf", error(keyring_read_failed)},
        {"UTF-8 with a NUL byte", std::string("ab\0cd", 5), text(std::string("ab\0cd", 5))},
    };
    UbuntuKeyring keyring(account);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keyring_helper({"store", std::string(build::application_id), account}, c.secret);
        EXPECT_EQ(shown(keyring.get()), c.expected);
    }
    // Whatever sits there, our next write replaces it and delete removes it.
    ASSERT_EQ(shown(keyring.set("abc")), done);
    EXPECT_EQ(shown(keyring.get()), text("abc"));
    // A single item remains, so the write found the helper's item by its attributes instead of
    // adding another.
    EXPECT_EQ(items(account).size(), 1U);
}

// A write that is not valid UTF-8 is refused with the write-failure sentence and leaves the old
// secret in place.
TEST_F(Keyring, RefusesToWriteTextThatCannotBeReadBack) {
    UbuntuKeyring keyring(account);
    ASSERT_EQ(shown(keyring.set("old")), done);
    EXPECT_EQ(shown(keyring.set("ab\xff")), error(keyring_write_failed));
    EXPECT_EQ(shown(keyring.get()), text("old"));
}

// Inside the locked scope, each operation fails with its own sentence. After the unlock, the old
// secret and the single item show that the failed write and delete changed nothing.
TEST_F(Keyring, LockedKeyringFailsEachOperationWithItsSentenceAndChangesNothing) {
    UbuntuKeyring keyring(account);
    ASSERT_EQ(shown(keyring.set("old")), done);
    {
        // The prompt the test keyring shows is dismissed at once.
        const LockedKeyring locked;
        EXPECT_EQ(shown(keyring.get()), error(keyring_read_failed));
        EXPECT_EQ(shown(keyring.set("new")), error(keyring_write_failed));
        EXPECT_EQ(shown(keyring.remove()), error(keyring_delete_failed));
        EXPECT_EQ(shown(stored_token(keyring)), client_error(keyring_read_failed));
    }
    EXPECT_EQ(shown(keyring.get()), text("old"));
    EXPECT_EQ(items(account).size(), 1U);
}

// A locked collection must not be taken for an absent item: get and stored_token both report the
// read failure instead of nothing or an expired session.
TEST_F(Keyring, ALockedKeyringWithoutTheItemIsAReadFailureNotNothingStored) {
    UbuntuKeyring keyring(account);
    {
        const LockedKeyring locked;
        EXPECT_EQ(shown(keyring.get()), error(keyring_read_failed));
        EXPECT_EQ(shown(stored_token(keyring)), client_error(keyring_read_failed));
    }
    EXPECT_EQ(shown(keyring.get()), nothing);
    EXPECT_TRUE(items(account).empty());
}

// Eight threads, each with its own UbuntuKeyring, read while the collection is locked. The inner
// scope joins every jthread before the results are read, so every caller must return.
TEST_F(Keyring, ConcurrentCallersOnALockedKeyringAllGetTheirAnswer) {
    UbuntuKeyring keyring(account);
    ASSERT_EQ(shown(keyring.set("old")), done);
    const LockedKeyring locked;
    constexpr std::size_t callers = 8;
    std::vector<Stored> results(callers);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < callers; ++i) {
            // i is captured by value so that each thread writes its own slot, and results was
            // sized beforehand so its slots stay put.
            threads.emplace_back([&, i] { results[i] = UbuntuKeyring(account).get(); });
        }
    }
    for (const Stored& result : results) {
        EXPECT_EQ(shown(result), error(keyring_read_failed));
    }
}

// The unique bus name that owns the Secret Service now; empty when none does.
std::string secret_service_owner() {
    // Asks the bus daemon who owns org.freedesktop.secrets; when nobody does, the call fails and
    // returns null.
    GError* raw_error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error);
    ErrorPtr error(raw_error);
    if (bus == nullptr) {
        return {};
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw_error);
    error.reset(raw_error);
    // g_bus_get_sync returns a reference to the shared session connection, which is released once
    // the reply is in.
    g_object_unref(bus);
    if (reply == nullptr) {
        return {};
    }
    const gchar* owner = nullptr;
    // "&s" borrows the string from the variant, so it is copied before the variant is unreffed.
    g_variant_get(reply, "(&s)", &owner);
    std::string name(owner);
    g_variant_unref(reply);
    return name;
}

// Two UbuntuKeyring objects and repeated calls must all share one Secret Service session. The
// helper reports how many sessions the daemon has open, and one is expected.
TEST_F(Keyring, EveryCallSharesOneSecretServiceSession) {
    UbuntuKeyring keyring(account);
    UbuntuKeyring other("another-account");
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(shown(keyring.set("v" + std::to_string(round))), done);
        ASSERT_EQ(shown(keyring.get()), text("v" + std::to_string(round)));
        ASSERT_EQ(shown(other.get()), "nothing");
    }
    ASSERT_EQ(shown(keyring.remove()), done);
    EXPECT_EQ(keyring_helper({"sessions"}), "1\n");
}

// A restarted daemon gets a new unique name, so the loop waits for a new, non-empty owner for up
// to 20 seconds. The same UbuntuKeyring object must then read and write again.
TEST_F(Keyring, TheNextCallAfterADaemonRestartReopensAndSucceeds) {
    UbuntuKeyring keyring(account);
    ASSERT_EQ(shown(keyring.set("kept")), done);
    const std::string before = secret_service_owner();
    ASSERT_FALSE(before.empty());
    // The fixture's launcher restarts the daemon on SIGUSR1.
    ASSERT_EQ(::kill(::getppid(), SIGUSR1), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string after;
    // Polls every 20 ms; an empty owner means the old daemon is gone and the new one is not up
    // yet.
    while ((after = secret_service_owner()).empty() || after == before) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the keyring daemon did not restart";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(shown(keyring.get()), text("kept"));
    EXPECT_EQ(shown(keyring.set("again")), done);
    EXPECT_EQ(shown(keyring.get()), text("again"));
}

// Run only in the sessions without a Secret Service and without a bus (see tests/auth).
TEST(KeyringUnavailable, EveryOperationSaysTheKeyringIsUnavailable) {
    // Without a Secret Service or a bus, each operation returns the unavailable sentence, and
    // stored_token passes it on as a client error instead of an expired session.
    UbuntuKeyring keyring;
    EXPECT_EQ(shown(keyring.get()), error(keyring_unavailable));
    EXPECT_EQ(shown(keyring.set("abc")), error(keyring_unavailable));
    EXPECT_EQ(shown(keyring.remove()), error(keyring_unavailable));
    EXPECT_EQ(shown(stored_token(keyring)), client_error(keyring_unavailable));
}

}  // namespace
}  // namespace kivo::auth
