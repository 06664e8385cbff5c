/*
 * Checks the JSON reader and writer from outside. parse and parse_ordered must accept exactly one
 * well-formed value and return nullopt for anything else, and dump must produce compact text. A
 * Value from parse dumps its object members sorted by key, while an OrderedValue from
 * parse_ordered keeps the member order of the text, so the tests compare both through dump.
 * Nesting is capped at max_depth, and dump replaces invalid UTF-8 instead of failing.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kivo::json {
namespace {

TEST(Parse, AcceptsExactlyOneValueWithSurroundingWhiteSpace) {
    struct Case {
        std::string_view text;
        std::string_view dumped;
    };
    // Each case pairs an input with the dump expected after parsing it. The object case shows
    // nested members reordered by key and the white space between tokens dropped.
    const Case cases[] = {
        {"null", "null"},
        {"0", "0"},
        {" \t\r\n\"x\" \n", "\"x\""},
        {"[1, 2.5, true]", "[1,2.5,true]"},
        {"{\"b\": 1, \"a\": {\"d\": [], \"c\": null}}", "{\"a\":{\"c\":null,\"d\":[]},\"b\":1}"},
        {"\"\\u00e9\\ud83d\\ude00\"", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const std::optional<Value> value = parse(c.text);
        // ASSERT ends the test at the first rejected case, because dumping an empty optional would
        // mean nothing.
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(dump(*value), c.dumped);
    }
}

TEST(Parse, ParseOrderedKeepsTheMemberOrderOfTheText) {
    const std::string_view text = R"({"z":1,"a":{"y":true,"b":false},"m":[{"q":0,"p":1}]})";
    const std::optional<OrderedValue> ordered = parse_ordered(text);
    ASSERT_TRUE(ordered.has_value());
    // The ordered dump reproduces the input byte for byte only because the input is already
    // compact.
    EXPECT_EQ(dump(*ordered), text);
    const std::optional<Value> sorted = parse(text);
    ASSERT_TRUE(sorted.has_value());
    EXPECT_EQ(dump(*sorted), R"({"a":{"b":false,"y":true},"m":[{"p":1,"q":0}],"z":1})");
}

TEST(Parse, RejectsEverythingThatIsNotOneValidValue) {
    // Both parsers must refuse every text here. Texts with a NUL byte are built with explicit
    // lengths so the NUL stays inside the view rather than ending it.
    const std::string_view cases[] = {
        "",
        " \n",
        "{",
        "{\"a\":1,}",
        "[1 2]",
        "1 2",
        "{}x",
        "{} {}",
        "'text'",
        "NaN",
        "nul",
        "/* note */ 1",
        "1 // note",
        "\"\xFF\"",            // invalid UTF-8 in a string
        "\"\xC0\xAF\"",        // overlong '/'
        "\"\xED\xA0\x80\"",    // encoded surrogate
        "\"\\ud800\"",         // unpaired surrogate escape
        "\"\\udc00\\ud800\"",  // reversed pair
        "\"a\tb\"",            // raw control character in a string
        std::string_view("1\0", 2),
        std::string_view("{}\0{", 4),
        std::string_view("\0", 1),
        std::string_view("\"a\0\"", 4),
        "\xEF\xBB\xBF\xEF\xBB\xBF"
        "1",
    };
    for (const std::string_view text : cases) {
        // PrintToString makes NUL and non-ASCII bytes readable in the failure trace.
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        EXPECT_EQ(parse(text), std::nullopt);
        EXPECT_EQ(parse_ordered(text), std::nullopt);
    }
}

TEST(Parse, RefusesDocumentsNestedBeyondTheLimit) {
    // Alternating object and array makes both kinds count toward the limit; depth 3 gives
    // {"a":[{"a":1}]}, with each closer inserted at the front so it mirrors its opener.
    auto nested = [](std::size_t depth) {
        // Alternating arrays and objects: {"a":[{"a":[…]}]}
        std::string open, close;
        for (std::size_t level = 0; level < depth; ++level) {
            open += level % 2 == 0 ? "{\"a\":" : "[";
            close.insert(0, level % 2 == 0 ? "}" : "]");
        }
        return open + "1" + close;
    };
    EXPECT_TRUE(parse(nested(max_depth)));
    EXPECT_TRUE(parse_ordered(nested(max_depth)));
    // One level past max_depth must fail in both parsers.
    EXPECT_EQ(parse(nested(max_depth + 1)), std::nullopt);
    EXPECT_EQ(parse_ordered(nested(max_depth + 1)), std::nullopt);
    // A hundred thousand unclosed-then-closed brackets inside a valid object must still be
    // refused, not parsed.
    EXPECT_EQ(parse(R"({"completed":true,"vpns":)" + std::string(100'000, '[') +
                    std::string(100'000, ']') + "}"),
              std::nullopt);

    // Brackets inside strings are text, also after an escaped quote.
    const std::string brackets(10'000, '[');
    EXPECT_EQ(parse("[\"" + brackets + "\"]"), Value::array({brackets}));
    // The raw text escapes a quote and then a backslash before the brackets, so a scanner that
    // misread the string's end after an escape would count the brackets as nesting.
    EXPECT_EQ(parse(R"(["\"\\)" + brackets + "\"]"), Value::array({"\"\\" + brackets}));
}

TEST(Dump, IsCompactAndKeepsNonAsciiText) {
    Value value = Value::object();
    value["text"] = "line\nbreak \"quoted\" \x01 \xC3\xA9";
    value["list"] = {1, nullptr, false};
    EXPECT_EQ(
        dump(value),
        "{\"list\":[1,null,false],\"text\":\"line\\nbreak \\\"quoted\\\" \\u0001 \xC3\xA9\"}");
}

TEST(Dump, ReplacesInvalidUtf8InsteadOfFailing) {
    struct Case {
        std::string text;
        std::string_view dumped;
    };
    // An invalid byte and a truncated sequence are each replaced by the same three bytes, and
    // valid multibyte text is kept as is.
    const Case cases[] = {
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\xC3", "\"\xEF\xBF\xBD\""},
        {"ok \xE2\x82\xAC", "\"ok \xE2\x82\xAC\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(dump(Value(c.text)), c.dumped);
        // The same text goes through an OrderedValue object so both value types must replace it
        // identically.
        OrderedValue ordered = OrderedValue::object();
        ordered["k"] = c.text;
        EXPECT_EQ(dump(ordered), "{\"k\":" + std::string(c.dumped) + "}");
    }
}

}  // namespace
}  // namespace kivo::json
