// The parts of browser sign-in that need no network: the authorisation URL and PKCE, the random
// values, the cool-down rules and the closing page's script hash.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <set>

#include "seeds.h"

#include "auth/native_exchange.h"
#include "browser_login/flow.h"

namespace kivo::browser_login {
namespace {

// The expected string shows how the state is encoded: '.', '_', '-' and '*' stay as they are, '~'
// becomes %7E, a space becomes '+', and '/' becomes %2F. The seven pairs always come in this
// order.
TEST(AuthorizeUrl, SevenPairsInOrderWithTheS256ChallengeOfRfc7636) {
    // RFC 7636, appendix B.
    auto url =
        authorize_url("https://vpn-kivo.example", "google", "http://127.0.0.1:49152/oauth/callback",
                      "st.a_te-*~ x/", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    // Streams the error message on failure, so a rejected input explains itself rather than
    // showing only false.
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(*url,
              "https://vpn-kivo.example/oauth/native/authorize?client_id=vpn-kivo-ubuntu"
              "&provider=google&response_type=code"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A49152%2Foauth%2Fcallback"
              "&state=st.a_te-*%7E+x%2F"
              "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
              "&code_challenge_method=S256");
}

TEST(AuthorizeUrl, OnlyTheThreeProvidersInLowerCase) {
    for (const char* provider : {"google", "amazon", "apple"}) {
        EXPECT_TRUE(authorize_url("https://p.example", provider, "r", "s", "v")) << provider;
    }
    // The check is an exact match: a capital letter, a trailing space, an empty name or any other
    // provider fails with the same client error.
    for (const char* provider : {"Google", "APPLE", "", "github", "google "}) {
        auto url = authorize_url("https://p.example", provider, "r", "s", "v");
        ASSERT_FALSE(url) << provider;
        EXPECT_EQ(url.error(), ApiError::client("Unsupported sign-in provider."));
    }
    // An ftp origin fails with a different message from an unknown provider, which keeps the two
    // failures distinguishable.
    EXPECT_EQ(authorize_url("ftp://p.example", "google", "r", "s", "v").error().message,
              "Could not prepare browser sign-in.");
}

TEST(Random, FortyThreeUrlSafeCharactersEachTimeNew) {
    std::set<std::string> seen;
    // 200 draws must all differ; a duplicate would leave the set with fewer than 200 entries.
    for (int i = 0; i < 200; ++i) {
        std::string value = random();
        ASSERT_EQ(value.size(), 43u);
        EXPECT_EQ(value.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(CooldownSeconds, RetryAfterForms) {
    struct Case {
        std::optional<std::string_view> header;
        std::uint64_t seconds;
    };
    // The rows show the parse. Only plain ASCII digits are accepted, with at most one leading '+'
    // and no spaces. A missing or malformed header gives 60, 0 is raised to 1, and values above
    // 3600 are capped at 3600. A value that overflows 64 bits gives 60 rather than the cap.
    // Leading zeros are ignored, so zeros followed by 42 give 42.
    const Case cases[] = {
        {std::nullopt, 60},
        {"", 60},
        {"120", 120},
        {"+120", 120},
        {"0", 1},
        {"+0", 1},
        {"1", 1},
        {"3600", 3600},
        {"3601", 3600},
        {"999999", 3600},
        {"18446744073709551615", 3600},
        {"18446744073709551616", 60},
        {"000000000000000000000000000042", 42},
        {"-5", 60},
        {"+", 60},
        {"++5", 60},
        {" 120", 60},
        {"120 ", 60},
        {"1 2", 60},
        {"12\t", 60},
        {"1.5", 60},
        {"0x10", 60},
        {"Wed, 21 Oct 2026 07:28:00 GMT", 60},
        {"\xd9\xa1\xd9\xa2", 60},  // Arabic-Indic digits
    };
    std::size_t row = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(auth::cooldown_seconds(c.header), c.seconds)
            << (c.header ? std::string(*c.header) : "absent");
        // Only present headers become seeds, so the seed index skips the absent row.
        if (c.header) {
            testing::write_seed("retry_after", row++, *c.header);
        }
    }
}

TEST(ClosingScript, PolicyHashIsTheScriptsSha256) {
    // Pins the script's length so that any edit to closing_script fails here as well as in the
    // hash comparison.
    ASSERT_EQ(closing_script.size(), 84u);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(closing_script.data(), closing_script.size(), digest, &length,
                         EVP_sha256(), nullptr),
              1);
    unsigned char encoded[64] = {};
    // EVP_EncodeBlock writes padded standard base64, and a 32-byte SHA-256 digest encodes to 44
    // characters.
    int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    ASSERT_EQ(written, 44);
    // The policy source is the base64 digest inside 'sha256-...', including the single quotes.
    EXPECT_EQ(closing_script_source(),
              "'sha256-" + std::string(reinterpret_cast<char*>(encoded), 44) + "'");
}

TEST(Cancel, WithoutAnAttemptChangesNothing) {
    EXPECT_TRUE(auth_browser_cancel());
    // Taking the lock must succeed, and the slot must still hold an empty flag, since no attempt
    // stored one.
    auto slot = PENDING.lock();
    ASSERT_TRUE(slot);
    EXPECT_FALSE(**slot);
}

TEST(Cancel, SetsThePendingFlagAndTheGuardEmptiesTheSlot) {
    CancelFlag flag = new_cancel_flag();
    {
        // The guard stands for a running attempt. Storing the flag in PENDING by hand is what lets
        // cancel find it.
        AttemptGuard guard;
        **PENDING.lock() = flag;
        ASSERT_TRUE(auth_browser_cancel());
        EXPECT_TRUE(is_set(flag));
        // The attempt, not the cancel, empties the slot.
        EXPECT_EQ(**PENDING.lock(), flag);
    }
    // Leaving the guard's scope empties PENDING.
    EXPECT_FALSE(**PENDING.lock());
}

}  // namespace
}  // namespace kivo::browser_login
