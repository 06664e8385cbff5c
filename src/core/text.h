// UTF-8 and Unicode character classes used by the rules on server and user text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::text {

// One decoded character; `scalar` is invalid_scalar for a byte that does not start a well-formed
// UTF-8 sequence, and then `length` is 1.
struct Decoded {
    char32_t scalar;
    std::size_t length;
};
inline constexpr char32_t invalid_scalar = 0xFFFFFFFF;

// Decodes the character that starts at `position` (which must be < text.size()).
[[nodiscard]] Decoded decode_at(std::string_view text, std::size_t position);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);
// U+0000–U+001F and U+007F–U+009F.
[[nodiscard]] bool is_control(char32_t c);

// `text` without leading and trailing White_Space characters.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// The first `count` characters of `text` (all of it when shorter). Invalid bytes count as one
// character each.
[[nodiscard]] std::string_view first_characters(std::string_view text, std::size_t count);

// Bytes of `text` with every "%" followed by two hexadecimal digits replaced by that byte; a "%"
// without them stays as it is. With `plus_is_space` a "+" becomes a space, as in form encoding.
[[nodiscard]] std::string percent_decode(std::string_view text, bool plus_is_space);

// Whether `text` equals `lower` (lower-case ASCII) in any ASCII case.
[[nodiscard]] bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower);

}  // namespace kivo::text
