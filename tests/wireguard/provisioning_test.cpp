// WireGuard provisioning against its real edges: python3 with the cryptography package,
// gnome-keyring on the private bus of this program's keyring session, and the provider simulator
// over TLS. Stand-in python3 programs show what runs, in which order, with which arguments.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "auth/locations.h"
#include "auth/login.h"
#include "auth/token_store.h"
#include "auth/wireguard_configuration.h"
#include "fake_store.h"
#include "kivo/build_config.h"
#include "provider_fixture.h"
#include "vpn/connection_plan.h"
#include "wireguard/configuration.h"
#include "wireguard/device.h"
#include "wireguard/payload.h"

namespace kivo::wireguard {
namespace {

using json::Value;
using kivo::testing::FakeStore;
using kivo::testing::ProviderSim;

// RFC 7748, section 6.1: Alice's private key and the public key X25519 gives for it.
constexpr std::string_view rfc_private = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
constexpr std::string_view rfc_public = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
// Credentials the simulator accepts; sign_in asserts that login succeeds with them.
constexpr std::string_view demo_email = "demo@vpn-kivo.example";
constexpr std::string_view demo_password = "demo-password";
// The default location for provide(). The first test expects its WireGuard server in the request
// body.
constexpr int frankfurt = 1;

// A function-local static, so one simulator serves every test in the process. Each fixture calls
// reset() to clear its recorded requests and scripts.
ProviderSim& sim() {
    static ProviderSim instance;
    return instance;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened reads as the empty string, so a python3 that never ran yields
    // no runs.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// What the fixture's helper prints, run on this program's keyring session.
std::string keyring_helper(const std::string& arguments) {
    // The arguments are pasted into a shell command without quoting, so callers pass only words
    // without spaces or shell characters.
    const std::string command =
        "/usr/bin/python3 " + std::string(KIVO_KEYRING_FIXTURE) + " " + arguments;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    std::array<char, 4096> buffer{};
    // Fgets reads at most one line or 4095 bytes per call, and the pieces are concatenated back
    // together. A popen that fails leaves the output empty.
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) {
        output += buffer.data();
    }
    return output;
}

std::size_t stored_items(std::string_view account) {
    auto listed = json::parse(
        keyring_helper("items " + std::string(build::application_id) + " " + std::string(account)));
    // Output that does not parse, or is not an array, counts as 99. An expected count of 0 or 1
    // then fails instead of passing by accident.
    return listed && listed->is_array() ? listed->size() : 99;
}

// The bodies of the configuration requests the simulator received, oldest first.
std::vector<std::string> configuration_requests() {
    std::vector<std::string> bodies;
    for (const auto& request : sim().requests()) {
        // Only requests to the configuration path are kept, in the order the simulator recorded
        // them.
        if (request["path"] == auth::wireguard_configuration_path) {
            bodies.push_back(request["body"].get<std::string>());
        }
    }
    return bodies;
}

// Counts what reaches a keyring item, and forwards it.
class CountingStore final : public auth::TokenStore {
public:
    explicit CountingStore(auth::TokenStore& inner) : inner_(inner) {}
    std::expected<std::optional<std::string>, std::string> get() override {
        ++uses;
        return inner_.get();
    }
    std::expected<void, std::string> set(std::string_view text) override {
        ++uses;
        return inner_.set(text);
    }
    std::expected<void, std::string> remove() override {
        ++uses;
        return inner_.remove();
    }
    int uses = 0;

private:
    auth::TokenStore& inner_;
};

std::unexpected<ApiError> client(std::string_view sentence) {
    return std::unexpected(ApiError::client(std::string(sentence)));
}

class Provisioning : public ::testing::Test {
protected:
    Provisioning() {
        signal(SIGPIPE, SIG_IGN);
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kivo-wireguard-XXXXXX").string();
        // Mkdtemp rewrites the XXXXXX in place. If it fails, root stays empty and the files below
        // land relative to the working directory.
        if (mkdtemp(pattern.data()) != nullptr) {
            root = pattern;
        }
        sim().reset();
        // The recording python3 writes each argument followed by '|', then a newline, into
        // root/argv, and then runs the real interpreter with the same arguments. That gives one
        // line per run for python_runs.
        platform.python =
            program("recording-python3", "printf '%s|' \"$@\" >> " + (root / "argv").string() +
                                             "\necho >> " + (root / "argv").string() +
                                             "\nexec /usr/bin/python3 \"$@\"");
    }
    ~Provisioning() override {
        (void)key_item.remove();
        (void)id_item.remove();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // A stand-in python3: a shell script with this body.
    std::string program(const std::string& name, const std::string& body) {
        auto path = root / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        // The script must be executable to be started as python3, and owner_all gives rwx to the
        // owner only.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    }

    // The argument vectors the recording python3 was started with, "|"-joined, oldest first.
    std::vector<std::string> python_runs() const {
        std::vector<std::string> runs;
        std::istringstream lines(read_file(root / "argv"));
        for (std::string line; std::getline(lines, line);) {
            runs.push_back(line);
        }
        return runs;
    }

    void sign_in() { ASSERT_TRUE(auth::login({api, session}, demo_email, demo_password)); }

    // Keys and ids wrap the real keyring items and count their uses. Limit is read at each call,
    // so a test that shortens it affects every later call.
    WireGuardContext context() { return {platform, keys, ids, {api, session}, limit}; }

    ApiResult<Value> provide(std::int64_t location = frankfurt) {
        // The location document is fetched once and cached. Tests may instead assign document
        // themselves to feed crafted locations, and a failed fetch leaves a null document.
        if (!document) {
            auto full = auth::locations({api, session});
            EXPECT_TRUE(full.has_value());
            document = full.value_or(Value());
        }
        return payload(context(), *document, location);
    }

    std::filesystem::path root;
    vpn::Platform platform;
    auth::ApiConfig api = sim().api();
    FakeStore session;
    auth::UbuntuKeyring key_item{std::string(private_key_account)};
    auth::UbuntuKeyring id_item{std::string(device_id_account)};
    // These hold references to key_item and id_item, which are declared above them and so are
    // built first.
    CountingStore keys{key_item};
    CountingStore ids{id_item};
    std::chrono::milliseconds limit{15'000};
    std::optional<Value> document;
};

// The first provide creates one key item and one device-ID item, and the second reuses them. Both
// answers are equal and hold only data, private_key and protocol, with data already in its
// validated form and the server key taken from the location document.
TEST_F(Provisioning, FreshKeyringCreatesBothItemsOnceAndTheNextConnectReusesThem) {
    sign_in();
    auto first = provide();
    ASSERT_TRUE(first.has_value()) << to_json_text(first.error());
    auto second = provide();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(stored_items(private_key_account), 1U);
    EXPECT_EQ(stored_items(device_id_account), 1U);

    const std::string private_key = key_item.get().value().value();
    const std::string device = id_item.get().value().value();
    EXPECT_TRUE(key(private_key));
    EXPECT_TRUE(device_id(device));
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(*first, Value({{"data", (*first)["data"]},
                             {"private_key", private_key},
                             {"protocol", "wireguard"}}));
    EXPECT_EQ((*first)["data"], *validate_data((*first)["data"]));
    EXPECT_EQ((*first)["data"]["serverPublicKey"],
              (*document)["vpns"][0]["wireguardServer"]["publicKey"]);

    // The request: its body keys in byte order, the device's ID and the key derived from the
    // stored one.
    auto requests = sim().requests();
    std::vector<std::string> bodies;
    for (const auto& request : requests) {
        if (request["path"] == auth::wireguard_configuration_path) {
            EXPECT_EQ(request["method"], "POST");
            EXPECT_EQ(request["headers"]["content-type"], "application/json");
            EXPECT_EQ(request["headers"]["accept"], "application/json");
            bodies.push_back(request["body"].get<std::string>());
        }
    }
    // This extra derivation supplies the public key expected in the request body. It is also the
    // fifth python run, which comes last in order.
    const std::string public_key = derive_public_key(context(), private_key).value();
    // The body keys appear in byte order: device_uuid, platform, public_key, server,
    // supports_ipv6.
    const std::string expected = R"({"device_uuid":")" + device +
                                 R"(","platform":"linux","public_key":")" + public_key +
                                 R"(","server":"de-fra-wg1","supports_ipv6":true})";
    EXPECT_EQ(bodies, (std::vector<std::string>{expected, expected}));

    // Probe and derivation for each attempt, the derivation above last; the key in no argument
    // vector.
    const std::string probe = "-c|import gi;";
    const std::string derivation = "-c|import sys,base64;";
    // Each provide runs the dependency probe and then one derivation. The private key must appear
    // in no recorded argument vector, so it reaches the derivation some other way than argv.
    const std::vector<std::string> order = {probe, derivation, probe, derivation, derivation};
    auto runs = python_runs();
    ASSERT_EQ(runs.size(), order.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_TRUE(runs[i].starts_with(order[i])) << runs[i];
        EXPECT_EQ(runs[i].find(private_key), std::string::npos);
    }
}

TEST_F(Provisioning, LockedKeyringGeneratesNothing) {
    sign_in();
    // A locked keyring with both items: they cannot be read, and nothing replaces them.
    ASSERT_TRUE(key_item.set("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="));
    ASSERT_TRUE(id_item.set("0b7f4e3c-6f1a-4c9d-9a55-3e2d1c0b9a87"));
    keyring_helper("lock");
    // The stored key cannot be read while the keyring is locked, so provide answers
    // keyring_locked. The item keeps its value and no second item appears.
    EXPECT_EQ(provide(), client(keyring_locked));
    keyring_helper("unlock");
    EXPECT_EQ(key_item.get().value(), "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
    EXPECT_EQ(stored_items(private_key_account), 1U);
    EXPECT_EQ(ids.uses, 0);  // the key comes first; the device ID is not even asked for

    // A locked keyring without them: the unlock prompt is dismissed, so no key is made at all.
    ASSERT_TRUE(key_item.remove());
    ASSERT_TRUE(id_item.remove());
    keyring_helper("lock");
    // With no items and the keyring locked, no key is generated or stored and no configuration
    // request is sent.
    EXPECT_EQ(provide(), client(keyring_locked));
    keyring_helper("unlock");
    EXPECT_EQ(stored_items(private_key_account), 0U);
    EXPECT_EQ(stored_items(device_id_account), 0U);
    EXPECT_EQ(ids.uses, 0);
    EXPECT_TRUE(configuration_requests().empty());
}

TEST_F(Provisioning, InvalidStoredKeyOrDeviceIdIsReportedAndNeverReplaced) {
    sign_in();
    const std::string good_key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
    const std::string good_id = "0b7f4e3c-6f1a-4c9d-9a55-3e2d1c0b9a87";
    struct Case {
        std::string stored_key, stored_id;
        std::optional<std::string_view> refusal;
    };
    // Each unusable stored key or device ID gets its own refusal, and neither item is overwritten.
    // The uppercase device ID passes, as the device_id rule allows.
    const Case cases[] = {
        {good_key.substr(0, 43), good_id, stored_key_invalid},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", good_id, stored_key_invalid},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", good_id, stored_key_invalid},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", good_id, stored_key_invalid},
        {"", good_id, stored_key_invalid},
        {good_key, good_id.substr(0, 35), stored_device_id_invalid},
        {good_key, good_id + "0", stored_device_id_invalid},
        {good_key, "0b7f4e3c-6f1a-4c9d-9a55-3e2d1c0b9a8g", stored_device_id_invalid},
        {good_key, "0B7F4E3C-6F1A-4C9D-9A55-3E2D1C0B9A87", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored_key + " " + c.stored_id);
        ASSERT_TRUE(key_item.set(c.stored_key));
        ASSERT_TRUE(id_item.set(c.stored_id));
        auto answer = provide();
        if (c.refusal) {
            EXPECT_EQ(answer, client(*c.refusal));
        } else {
            EXPECT_TRUE(answer.has_value());
        }
        EXPECT_EQ(key_item.get().value(), c.stored_key);
        EXPECT_EQ(id_item.get().value(), c.stored_id);
        // Set replaces the value of the one existing item, so the counts stay at 1 across all
        // cases.
        EXPECT_EQ(stored_items(private_key_account), 1U);
        EXPECT_EQ(stored_items(device_id_account), 1U);
    }
}

TEST_F(Provisioning, KeyringSentencesForWireguard) {
    FakeStore store;
    CountingStore counted{store};
    // One counted FakeStore serves as both the key store and the ID store, so errors set on it hit
    // whichever is read or written first.
    WireGuardContext faked{platform, counted, counted, {api, session}, limit};
    struct Case {
        std::optional<std::string> get_error, set_error;
        std::string_view sentence;
    };
    // The store errors map to WireGuard sentences: unavailable on read or write gives
    // keyring_unavailable, a failed read gives keyring_locked, and a failed write gives
    // keyring_not_saved.
    const Case cases[] = {
        {std::string(auth::keyring_unavailable), std::nullopt, keyring_unavailable},
        {std::string(auth::keyring_read_failed), std::nullopt, keyring_locked},
        {std::nullopt, std::string(auth::keyring_write_failed), keyring_not_saved},
        {std::nullopt, std::string(auth::keyring_unavailable), keyring_unavailable},
    };
    for (const Case& c : cases) {
        store.get_error = c.get_error;
        store.set_error = c.set_error;
        EXPECT_EQ(device_private_key(faked), client(c.sentence));
        EXPECT_EQ(load_or_create(faked), client(c.sentence));
        // Both entry points fail without anything being saved in the store.
        EXPECT_FALSE(store.item.has_value());
    }
}

// The real derivation matches the RFC pair in one python run, and the private key does not appear
// in its arguments.
TEST_F(Provisioning, DerivationAgreesWithRfc7748AndChecksWhatComesBack) {
    EXPECT_EQ(derive_public_key(context(), rfc_private), std::string(rfc_public));
    EXPECT_EQ(python_runs().size(), 1U);
    EXPECT_EQ(python_runs()[0].find(rfc_private), std::string::npos);

    limit = std::chrono::milliseconds(500);
    const std::string public_key(rfc_public);
    struct Case {
        std::string body;
        ApiResult<std::string> expected;
    };
    const Case cases[] = {
        {"cat > /dev/null; printf '  " + public_key + "\\n \\n'", public_key},
        {"cat > /dev/null; echo " + public_key + "; exit 1", client(derivation_failed)},
        {"cat > /dev/null; echo AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
         client(derivation_failed)},
        {"cat > /dev/null; echo", client(derivation_failed)},
        {"cat > /dev/null; kill -9 $$", client(derivation_failed)},
        {"exec sleep 30", client(derivation_wait_failed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        platform.python = program("derive", c.body);
        EXPECT_EQ(derive_public_key(context(), rfc_private), c.expected);
    }
    // A python3 path that does not exist counts as a failed derivation, not as a wait failure.
    platform.python = (root / "missing").string();
    EXPECT_EQ(derive_public_key(context(), rfc_private), client(derivation_failed));
}

// With the real interpreter the probe passes. Exit 1 and a hang past the limit both mean
// dependencies_missing, while an interpreter that cannot be started gives
// dependencies_unavailable.
TEST_F(Provisioning, DependencyProbe) {
    EXPECT_TRUE(check_dependencies(context()).has_value());
    limit = std::chrono::milliseconds(500);
    const std::pair<std::string, ApiResult<void>> cases[] = {
        {"exit 0", {}},
        {"exit 1", client(dependencies_missing)},
        {"exec sleep 30", client(dependencies_missing)},
    };
    for (const auto& [body, expected] : cases) {
        platform.python = program("probe", body);
        EXPECT_EQ(check_dependencies(context()), expected) << body;
    }
    platform.python = (root / "missing").string();
    EXPECT_EQ(check_dependencies(context()), client(dependencies_unavailable));
}

TEST_F(Provisioning, TheProbeComesBeforeTheKeyring) {
    sign_in();
    platform.python = program("probe", "exit 1");
    EXPECT_EQ(provide(), client(dependencies_missing));
    platform.python = (root / "missing").string();
    EXPECT_EQ(provide(), client(dependencies_unavailable));
    // The probe fails before the keyring is touched, so neither store records a use.
    EXPECT_EQ(keys.uses + ids.uses, 0);
}

TEST_F(Provisioning, UnsuitableLocationsTouchNothing) {
    sign_in();
    // Make wraps one location with id 5, in group 2 unless set, in a document marked completed.
    // Keyed adds a wireguardServer whose serverKey is the given value.
    auto make = [](Value item, bool completed = true) {
        item["id"] = 5;
        if (!item.contains("groupId")) {
            item["groupId"] = 2;
        }
        return Value{{"completed", completed}, {"vpns", {item}}};
    };
    auto keyed = [&](Value key, int group = 2) {
        return make({{"groupId", group}, {"wireguardServer", {{"serverKey", std::move(key)}}}});
    };
    struct Case {
        std::string name;
        Value document;
        std::string_view sentence;
    };
    // A server key must be non-empty text of at most 256 bytes with no control character, and that
    // includes the two-byte U+0085. Group 3 is not a server, a document not marked completed is
    // incomplete, and a document holding only id 6 has no location 5.
    const Case cases[] = {
        {"no wireguardServer", make({}), not_at_this_location},
        {"wireguardServer not an object", make({{"wireguardServer", "de-fra-wg1"}}),
         not_at_this_location},
        {"empty server key", keyed(""), not_at_this_location},
        {"server key of 257 bytes", keyed(std::string(257, 'k')), not_at_this_location},
        {"server key with a TAB", keyed("de-fra\twg1"), not_at_this_location},
        {"server key with U+0085", keyed("de-fra\xc2\x85wg1"), not_at_this_location},
        {"server key a number", keyed(7), not_at_this_location},
        {"an offer, not a server", keyed("de-fra-wg1", 3), vpn::not_a_server},
        {"incomplete document", make({{"wireguardServer", {{"serverKey", "k"}}}}, false),
         vpn::data_incomplete},
        {"unknown location", Value{{"completed", true}, {"vpns", {{{"id", 6}, {"groupId", 2}}}}},
         vpn::location_unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        document = c.document;
        EXPECT_EQ(provide(5), client(c.sentence));
    }
    // Each refusal comes before python, the keyring or the provider.
    EXPECT_TRUE(python_runs().empty());
    EXPECT_EQ(keys.uses + ids.uses, 0);
    EXPECT_TRUE(configuration_requests().empty());

    // 256 bytes of UTF-8 with no control character is a server key: the attempt goes on as far as
    // the provider, which does not know it.
    document = keyed(std::string(254, 'k') + "\xc3\xa9");
    EXPECT_EQ(provide(5).error().status, 422);
}

class ConfigurationFetch : public Provisioning {
protected:
    ApiResult<Value> fetch() {
        // The fetch calls the request function directly, with a fixed server and device ID and the
        // RFC public key, so no keyring or python is involved.
        return auth::wireguard_configuration({api, session}, "de-fra-wg1",
                                             "0b7f4e3c-6f1a-4c9d-9a55-3e2d1c0b9a87",
                                             std::string(rfc_public));
    }
    void answer(Value scripted) {
        // Answer scripts the simulator's reply for the next POST to the configuration path, and
        // each scripted reply is consumed by the fetch that follows it.
        scripted["method"] = "POST";
        scripted["path"] = auth::wireguard_configuration_path;
        sim().script(scripted);
    }
};

TEST_F(ConfigurationFetch, TheDemoProviderAnswersAValidConfiguration) {
    sign_in();
    auto answered = fetch();
    ASSERT_TRUE(answered.has_value()) << to_json_text(answered.error());
    EXPECT_EQ((*answered)["completed"], true);
    EXPECT_TRUE(validate_data((*answered)["data"]).has_value());
}

// A 401 passes its status and message through and deletes the stored session.
TEST_F(ConfigurationFetch, OnlyTheProvidersUnauthorizedAnswerDeletesTheSession) {
    sign_in();
    const std::string token = *session.item;
    answer({{"status", 401}, {"body", {{"message", "Unauthenticated."}}}});
    auto refused = fetch();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().status, 401);
    EXPECT_EQ(refused.error().message, "Unauthenticated.");
    EXPECT_FALSE(session.item.has_value());

    // A removal that fails changes nothing in the answer.
    session.item = token;
    session.remove_error = std::string(auth::keyring_delete_failed);
    answer({{"status", 401}, {"body", {{"message", "Unauthenticated."}}}});
    EXPECT_EQ(fetch().error().message, "Unauthenticated.");
}

TEST_F(ConfigurationFetch, OtherAnswersKeepTheSession) {
    sign_in();
    const std::string token = *session.item;
    struct Case {
        std::string name;
        Value scripted;
        std::optional<std::uint16_t> status;
        std::string message;
    };
    const Value html = {{"status", 500},
                        {"body_text", "<h1>oops</h1>"},
                        {"headers", {{"Content-Type", "text/html"}}}};
    const Value invalid = {
        {"status", 422},
        {"body", {{"message", "Invalid."}, {"errors", {{"server", {"Unknown server."}}}}}}};
    // A refusal can carry the session token in its message, and the case below expects it replaced
    // by "[redacted]".
    const Value refusal = {
        {"body", {{"completed", false}, {"message", "Device limit reached for " + token}}}};
    const Value not_json = {{"body_text", "not json"}};
    const Value closed = {{"close", true}};
    // None of these answers removes the session. Status is absent for a body that is not JSON and
    // for a closed connection, which reads as configuration_unreachable. The HTML 500 case has its
    // message left unchecked.
    const Case cases[] = {
        {"server error page", html, 500, ""},
        {"field errors", invalid, 422, "Invalid."},
        {"refusal with completed false", refusal, 200, "Device limit reached for [redacted]"},
        {"not JSON", not_json, std::nullopt, "The server did not return valid JSON."},
        {"connection closed", closed, std::nullopt, std::string(auth::configuration_unreachable)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.scripted);
        auto result = fetch();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().status, c.status);
        if (!c.message.empty()) {
            EXPECT_EQ(result.error().message, c.message);
        }
        EXPECT_EQ(session.item, token);
    }
    // A "completed" that is not the boolean false is no refusal.
    answer({{"body", {{"completed", 0}, {"data", nullptr}}}});
    EXPECT_TRUE(fetch().has_value());
}

TEST_F(ConfigurationFetch, AStoredSessionThatCannotBeUsedIsReportedAndLeftInPlace) {
    // A token with a space, or a JSON session whose key is not recognised, reads as
    // session_expired. Neither value is removed from the store.
    const std::pair<std::string, ApiError> cases[] = {
        {"token with a space", session_expired()},
        {R"({"kind":"native","token":"t","razOzorSession":2})", session_expired()},
    };
    for (const auto& [stored, error] : cases) {
        session.item = stored;
        EXPECT_EQ(fetch(), std::unexpected(error));
        EXPECT_EQ(session.item, stored);
    }
    session.item.reset();
    EXPECT_EQ(fetch(), std::unexpected(session_expired()));
    session.get_error = std::string(auth::keyring_read_failed);
    // A failed keyring read passes through as a client error. None of these cases sends any
    // request to the simulator.
    EXPECT_EQ(fetch(), client(auth::keyring_read_failed));
    EXPECT_TRUE(sim().requests().empty());
}

TEST_F(ConfigurationFetch, TimeLimitIsATransportFailure) {
    sign_in();
    api.response_limit = std::chrono::milliseconds(300);
    // The scripted hang outlasts the 300 ms response limit and is reported as
    // configuration_unreachable, the same as a closed connection.
    answer({{"hang", true}});
    EXPECT_EQ(fetch(), client(auth::configuration_unreachable));
}

TEST_F(ConfigurationFetch, PayloadValidatesTheDataMember) {
    sign_in();
    // A completed answer without data fails validation, and so does one whose data has only an
    // invalid server key. Both reach the caller as configuration_invalid.
    answer({{"body", {{"completed", true}}}});
    EXPECT_EQ(provide(), client(configuration_invalid));
    answer({{"body", {{"completed", true}, {"data", {{"serverPublicKey", "x"}}}}}});
    EXPECT_EQ(provide(), client(configuration_invalid));
    // The key made on the way stays.
    EXPECT_EQ(stored_items(private_key_account), 1U);
}

}  // namespace
}  // namespace kivo::wireguard
