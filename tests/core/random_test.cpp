/*
 * Exercises the encoding and randomness helpers: base64_encode and base64_decode in both
 * alphabets, with and without padding, sha256 on text and byte spans, random_bytes and new_uuid.
 * Encoding tests check published vectors and round trips, and demand that decoding return nullopt
 * for any text an encoder could not have produced. Randomness tests can only check layout and
 * variation, so they draw large samples in which a fault would show with near certainty.
 */
#include "core/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {
namespace {

// Copies each char of the text into one byte so test strings can feed the span-taking functions.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Renders bytes as lowercase hex, high nibble first: 0xAB becomes "ab", and a 32-byte digest
// becomes 64 characters.
std::string hex(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4U]);
        text.push_back(digits[byte & 0x0FU]);
    }
    return text;
}

// One alphabet and padding combination, with a name for the failure trace; all_encodings lists all
// four so each round-trip test covers every one.
struct Encoding {
    Base64Alphabet alphabet;
    Base64Padding padding;
    const char* name;
};
constexpr Encoding all_encodings[] = {
    {Base64Alphabet::standard, Base64Padding::with, "standard, padded"},
    {Base64Alphabet::standard, Base64Padding::without, "standard, unpadded"},
    {Base64Alphabet::url_safe, Base64Padding::with, "url-safe, padded"},
    {Base64Alphabet::url_safe, Base64Padding::without, "url-safe, unpadded"},
};

TEST(Base64, EncodesAndDecodesTheRfc4648Vectors) {
    struct Case {
        std::string_view plain;
        std::string_view padded;
    };
    // The padded forms: one leftover byte takes two characters and two pads, two leftover bytes
    // take three characters and one pad.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const Encoding& encoding : all_encodings) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(encoding.name) + ": " + std::string(c.plain));
            std::string expected(c.padded);
            if (encoding.padding == Base64Padding::without) {
                // Stripping the pads gives the unpadded form, "Zg==" becoming "Zg". For ""
                // find_last_not_of returns npos, and npos + 1 wraps to 0, so the empty text stays
                // empty.
                expected.erase(expected.find_last_not_of('=') + 1);
            }
            const std::vector<std::uint8_t> plain = bytes_of(c.plain);
            // The vectors contain only letters and digits, so both alphabets give the same text
            // and only padding changes the expectation.
            EXPECT_EQ(base64_encode(plain, encoding.alphabet, encoding.padding), expected);
            EXPECT_EQ(base64_decode(expected, encoding.alphabet, encoding.padding), plain);
        }
    }
}

TEST(Base64, TheAlphabetsDifferOnlyInTheLastTwoCharacters) {
    // Four bytes give one full group plus one leftover byte, so the expected texts show both the
    // characters where the alphabets part and the padding difference.
    const std::vector<std::uint8_t> bytes = {0xFB, 0xEF, 0xFF, 0xFB};
    struct Case {
        Base64Alphabet alphabet;
        Base64Padding padding;
        std::string_view text;
    };
    const Case cases[] = {
        {Base64Alphabet::standard, Base64Padding::with, "++//+w=="},
        {Base64Alphabet::standard, Base64Padding::without, "++//+w"},
        {Base64Alphabet::url_safe, Base64Padding::with, "--__-w=="},
        {Base64Alphabet::url_safe, Base64Padding::without, "--__-w"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(base64_encode(bytes, c.alphabet, c.padding), c.text);
        EXPECT_EQ(base64_decode(c.text, c.alphabet, c.padding), bytes);
    }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
    std::vector<std::uint8_t> bytes;
    // Values run from 255 down to 0, so each byte value occurs once and the short prefixes start
    // with high bytes.
    for (int value = 0; value < 256; ++value) {
        bytes.push_back(static_cast<std::uint8_t>(255 - value));
    }
    for (const Encoding& encoding : all_encodings) {
        // Lengths 0 through 7 hit each remainder modulo three at least twice, so every padding
        // shape is decoded.
        for (std::size_t length = 0; length <= 7; ++length) {
            SCOPED_TRACE(std::string(encoding.name) + ", length " + std::to_string(length));
            const std::span<const std::uint8_t> part(bytes.data(), length);
            const std::string text = base64_encode(part, encoding.alphabet, encoding.padding);
            EXPECT_EQ(base64_decode(text, encoding.alphabet, encoding.padding),
                      std::vector<std::uint8_t>(part.begin(), part.end()));
        }
        // 256 bytes leave a remainder of one, so the full buffer ends in a two-pad group when
        // padded.
        SCOPED_TRACE(encoding.name);
        const std::string text = base64_encode(bytes, encoding.alphabet, encoding.padding);
        EXPECT_EQ(base64_decode(text, encoding.alphabet, encoding.padding), bytes);
    }
}

TEST(Base64, DecodingIsStrict) {
    struct Case {
        std::string_view text;
        Base64Alphabet alphabet;
        Base64Padding padding;
        const char* why;
    };
    constexpr auto standard = Base64Alphabet::standard;
    constexpr auto url_safe = Base64Alphabet::url_safe;
    constexpr auto with = Base64Padding::with;
    constexpr auto without = Base64Padding::without;
    // Each text is one no encoder would emit for that alphabet and padding; nothing may be
    // trimmed, skipped or repaired.
    const Case cases[] = {
        {"Zg", standard, with, "padding missing"},
        {"Zg=", standard, with, "padding short"},
        {"Zg===", standard, with, "padding long"},
        {"Zm8==", standard, with, "padding long"},
        {"Z===", standard, with, "three pad characters"},
        {"====", standard, with, "only padding"},
        {"Zg==Zg==", standard, with, "padding in the middle"},
        {"Zg=a", standard, with, "padding before data"},
        {"Zg==", standard, without, "padding when none is wanted"},
        {"Zm8=", url_safe, without, "padding when none is wanted"},
        {"Z", standard, without, "impossible length"},
        {"Zm9vY", url_safe, without, "impossible length"},
        {"Zh==", standard, with, "non-zero unused bits after one byte"},
        {"Zh", standard, without, "non-zero unused bits after one byte"},
        {"Zm9=", standard, with, "non-zero unused bits after two bytes"},
        {"Zm9", url_safe, without, "non-zero unused bits after two bytes"},
        {"Zm9v ", standard, without, "trailing space"},
        {" Zm9v", standard, without, "leading space"},
        {"Zm9v\n", standard, without, "trailing line feed"},
        {"Zm\r\n9v", standard, without, "embedded line break"},
        {std::string_view("Zm9v\0", 5), standard, without, "embedded NUL"},
        {"+/8=", url_safe, with, "standard characters in url-safe text"},
        {"-_8=", standard, with, "url-safe characters in standard text"},
        {"Zm9v!", standard, without, "punctuation"},
        {"Zm9\xC3\xA9", standard, without, "non-ASCII"},
    };
    // An unpadded length of 1 modulo 4 cannot hold a whole byte, and one trailing byte uses 8 of
    // 12 bits, two use 16 of 18, so the spare low bits must be zero.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": " + testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(base64_decode(c.text, c.alphabet, c.padding), std::nullopt);
    }
}

TEST(Sha256, MatchesKnownDigests) {
    EXPECT_EQ(hex(sha256(std::string_view(""))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(sha256(std::string_view("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::vector<std::uint8_t> abc = bytes_of("abc");
    // The span and string overloads must agree, including on empty input, where a default span has
    // a null data pointer.
    EXPECT_EQ(sha256(std::span<const std::uint8_t>(abc)), sha256(std::string_view("abc")));
    EXPECT_EQ(sha256(std::span<const std::uint8_t>()), sha256(std::string_view("")));
}

// The verifier and challenge are the published S256 example: the challenge is the SHA-256 digest
// of the verifier text, base64url-encoded without padding.
TEST(Sha256, GivesTheProofKeyChallengeOfRfc7636) {
    const std::string_view verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    const std::array<std::uint8_t, 32> digest = sha256(verifier);
    EXPECT_EQ(digest,
              (std::array<std::uint8_t, 32>{19, 211, 30,  150, 26,  26,  216, 236, 47,  22,  177,
                                            12, 76,  152, 46,  8,   118, 168, 120, 173, 109, 241,
                                            68, 86,  110, 225, 137, 74,  203, 112, 249, 195}));
    // 32 bytes are ten full groups plus two bytes, giving 40 + 3 = 43 characters and no pad.
    EXPECT_EQ(base64_encode(digest, Base64Alphabet::url_safe, Base64Padding::without),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(RandomBytes, FillsTheWholeBuffer) {
    random_bytes({});  // nothing to fill is not a fault

    // 64 KiB of zeros in the last kilobyte would mean the tail was never written; the chance of
    // real randomness doing that is nil.
    std::vector<std::uint8_t> first(64 * 1024);
    std::vector<std::uint8_t> second(first.size());
    random_bytes(first);
    random_bytes(second);
    // Two separately filled buffers must differ, which catches a source that repeats its output.
    EXPECT_NE(first, second);
    EXPECT_FALSE(
        std::all_of(first.end() - 1024, first.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_FALSE(
        std::all_of(second.end() - 1024, second.end(), [](std::uint8_t b) { return b == 0; }));
}

// Expects 36 lowercase hex characters in 8-4-4-4-12 groups, version digit 4 at position 14 and a
// variant digit from 8 to b at position 19.
TEST(NewUuid, IsLowercaseVersion4TextWithRandomBits) {
    constexpr std::size_t samples = 256;
    std::set<std::string> seen;
    // Per position, which characters occurred; the fixed ones must not vary, the rest must.
    std::array<std::set<char>, 36> by_position;
    for (std::size_t n = 0; n < samples; ++n) {
        const std::string uuid = new_uuid();
        SCOPED_TRACE(uuid);
        ASSERT_EQ(uuid.size(), 36U);
        for (std::size_t i = 0; i < uuid.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                ASSERT_EQ(uuid[i], '-');
            } else {
                ASSERT_NE(std::string_view("0123456789abcdef").find(uuid[i]),
                          std::string_view::npos);
            }
            by_position[i].insert(uuid[i]);
        }
        EXPECT_EQ(uuid[14], '4');
        EXPECT_NE(std::string_view("89ab").find(uuid[19]), std::string_view::npos);
        seen.insert(uuid);
    }
    // With this many random bits, a duplicate among 256 samples would point to a generator fault
    // rather than chance.
    EXPECT_EQ(seen.size(), samples);
    for (std::size_t i = 0; i < by_position.size(); ++i) {
        SCOPED_TRACE("position " + std::to_string(i));
        // The four hyphens and the version digit must never vary.
        if (i == 8 || i == 13 || i == 14 || i == 18 || i == 23) {
            EXPECT_EQ(by_position[i].size(), 1U);
        } else if (i == 19) {
            // Only the variant digit's top two bits are fixed, so 256 samples should show all four
            // of 8, 9, a and b.
            EXPECT_EQ(by_position[i], (std::set<char>{'8', '9', 'a', 'b'}));
        } else {
            // Free positions should show more than half of the 16 digits over 256 draws; a stuck
            // or narrow position fails here.
            EXPECT_GT(by_position[i].size(), 8U);
        }
    }
}

}  // namespace
}  // namespace kivo
