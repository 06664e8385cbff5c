/*
 * Checks the UTF-8 helpers in core/text against fixed tables. decode_at must return each
 * well-formed sequence's scalar and full length, and must answer invalid_scalar with length 1 for
 * any ill-formed start. is_valid_utf8 must agree on whole texts. The white-space and control
 * predicates are counted over every code point, while trim_white_space and first_characters are
 * compared with expected slices. Each table case wraps its checks in SCOPED_TRACE so that a
 * failure names the input bytes.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace kivo::text {
namespace {

// The rows sit at the edges of each encoded length: the first and last scalar of one, two, three
// and four bytes, the values on both sides of the surrogate range, and the highest scalar
// 0x10FFFF. An off-by-one in any range check therefore fails a row here.
TEST(DecodeAt, DecodesWellFormedSequencesAtTheirBoundaries) {
    struct Case {
        std::string_view bytes;
        char32_t scalar;
    };
    // The NUL row is built with an explicit length of 1, because a view of the literal "\0" alone
    // would be empty.
    const Case cases[] = {
        {"A", U'A'},
        {std::string_view("\0", 1), 0},
        {"\x7F", 0x7F},
        {"\xC2\x80", 0x80},
        {"\xC3\xA9", 0xE9},
        {"\xDF\xBF", 0x7FF},
        {"\xE0\xA0\x80", 0x800},
        {"\xE2\x82\xAC", 0x20AC},
        {"\xED\x9F\xBF", 0xD7FF},
        {"\xEE\x80\x80", 0xE000},
        {"\xEF\xBF\xBF", 0xFFFF},
        {"\xF0\x90\x80\x80", 0x10000},
        {"\xF0\x9F\x98\x80", 0x1F600},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        // Decoding from position 0 must consume the whole case, so the length equals the byte
        // count, and the whole text must then also pass is_valid_utf8.
        const Decoded decoded = decode_at(c.bytes, 0);
        EXPECT_EQ(decoded.scalar, c.scalar);
        EXPECT_EQ(decoded.length, c.bytes.size());
        EXPECT_TRUE(is_valid_utf8(c.bytes));
    }
}

// Every row must decode to invalid_scalar with length 1. A bad or truncated sequence is never
// consumed as a unit, so a caller advances a single byte and tries again at the next one.
TEST(DecodeAt, RejectsIllFormedSequencesOneByteAtATime) {
    const std::string_view cases[] = {
        "\x80",              // lone continuation byte
        "\xBF",              //
        "\xC0\x80",          // overlong U+0000
        "\xC1\xBF",          // overlong U+007F
        "\xE0\x9F\xBF",      // overlong U+07FF
        "\xF0\x8F\xBF\xBF",  // overlong U+FFFF
        "\xED\xA0\x80",      // surrogate U+D800
        "\xED\xBF\xBF",      // surrogate U+DFFF
        "\xF4\x90\x80\x80",  // U+110000
        "\xF5\x80\x80\x80",  //
        "\xF8\x88\x80\x80\x80",
        "\xFE",
        "\xFF",
        "\xC3",          // truncated at the end of the text
        "\xE2\x82",      //
        "\xF0\x9F\x98",  //
        "\xC3"
        "A",  // lead byte followed by a non-continuation byte
        "\xE2\x82"
        "A",  //
        "\xF0\x9F\x98"
        "A",             //
        "\xE2\xC3\xA9",  //
    };
    for (const std::string_view bytes : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
        const Decoded decoded = decode_at(bytes, 0);
        EXPECT_EQ(decoded.scalar, invalid_scalar);
        EXPECT_EQ(decoded.length, 1U);
        EXPECT_FALSE(is_valid_utf8(bytes));
    }
}

TEST(DecodeAt, DecodesFromTheGivenPositionAndResynchronisesAfterABadByte) {
    // Traced: position 0 is 'a'; positions 1 and 2 hold a three-byte lead and its continuation cut
    // short by another lead, and each fails on its own; position 3 starts a complete two-byte
    // sequence that decodes to 0xE9 with length 2.
    const std::string_view text = "a\xE2\x82\xC3\xA9";
    EXPECT_EQ(decode_at(text, 0).scalar, U'a');
    EXPECT_EQ(decode_at(text, 1).scalar, invalid_scalar);
    EXPECT_EQ(decode_at(text, 2).scalar, invalid_scalar);
    const Decoded e_acute = decode_at(text, 3);
    EXPECT_EQ(e_acute.scalar, 0xE9U);
    EXPECT_EQ(e_acute.length, 2U);
}

TEST(IsValidUtf8, ChecksTheWholeText) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"));
    // This text is the previous one with its final byte removed, so only the truncated four-byte
    // sequence at the end makes it invalid.
    EXPECT_FALSE(is_valid_utf8("plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80\xED\xB0\x80"));  // a surrogate pair, CESU-8 style
}

// The set is checked both ways. Each listed member must match, and a scan of all 0x110000 code
// points must count exactly as many matches, so one extra code point treated as white space fails
// the count.
TEST(CharacterClasses, WhiteSpaceIsExactlyTheUnicodeSet) {
    const char32_t members[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                0x2029, 0x202F, 0x205F, 0x3000};
    for (const char32_t c : members) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c));
        EXPECT_TRUE(is_white_space(c));
    }
    std::size_t count = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (is_white_space(c)) {
            ++count;
        }
    }
    EXPECT_EQ(count, std::size(members));
    // Look-alikes that are not White_Space.
    for (const char32_t c :
         {char32_t{0x180E}, char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x1C}, invalid_scalar}) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c));
        EXPECT_FALSE(is_white_space(c));
    }
}

TEST(CharacterClasses, ControlIsC0DeleteAndC1) {
    std::size_t count = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (is_control(c)) {
            ++count;
        }
    }
    // 0x20 covers C0 (0x00 to 0x1F) and 0x21 covers DEL plus C1 (0x7F to 0x9F), so the full scan
    // must find exactly 65 code points.
    EXPECT_EQ(count, 0x20U + 0x21U);
    for (const char32_t c : {char32_t{0x00}, char32_t{0x0A}, char32_t{0x1F}, char32_t{0x7F},
                             char32_t{0x85}, char32_t{0x9F}}) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c));
        EXPECT_TRUE(is_control(c));
    }
    // These are the neighbours just outside those ranges, plus a separator and invalid_scalar,
    // none of which count as control.
    for (const char32_t c :
         {char32_t{0x20}, char32_t{0x7E}, char32_t{0xA0}, char32_t{0x2028}, invalid_scalar}) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c));
        EXPECT_FALSE(is_control(c));
    }
}

// Only White_Space scalars are removed, and only from the two ends. Invalid bytes and truncated
// sequences count as text, so trimming stops when it reaches them.
TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x \r\n", "x"},
        {" \xC2\xA0\xE3\x80\x80\xE2\x80\xA8", ""},  // NBSP, ideographic, LS
        {"\xE2\x80\xAF"
         "a\xE2\x80\x89"
         "b\xC2\x85",
         "a\xE2\x80\x89"
         "b"},  // inner kept
        {"\xE2\x80\x8B"
         "a\xE2\x80\x8B",
         "\xE2\x80\x8B"
         "a\xE2\x80\x8B"},   // zero width space
        {" \xFF ", "\xFF"},  // invalid byte is text
        {"\xC2 ", "\xC2"},   // a truncated NBSP is not white space
        {" \xC3\xA9 ", "\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(trim_white_space(c.text), c.trimmed);
    }
}

// The count is measured in decoded units, with each invalid byte as one unit, so a prefix never
// ends inside a well-formed sequence. A count beyond the text returns it whole, and an empty text
// stays empty whatever the count.
TEST(FirstCharacters, CountsScalarValuesAndInvalidBytes) {
    struct Case {
        std::string_view text;
        std::size_t count;
        std::string_view prefix;
    };
    const Case cases[] = {
        {"", 3, ""},
        {"abc", 0, ""},
        {"abc", 2, "ab"},
        {"abc", 3, "abc"},
        {"abc", 10, "abc"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 1, "\xC3\xA9"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 3, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xFF\xFE"
         "ab",
         2, "\xFF\xFE"},
        {"a\xE2\x82", 2, "a\xE2"},  // a truncated sequence is cut byte by byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " count " +
                     std::to_string(c.count));
        EXPECT_EQ(first_characters(c.text, c.count), c.prefix);
    }
}

}  // namespace
}  // namespace kivo::text
