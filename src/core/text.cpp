/*
 * Validates and walks UTF-8 text one character at a time, and decodes percent escapes and compares
 * ASCII case-insensitively byte by byte. decode_at is the only decoder: is_valid_utf8,
 * trim_white_space and first_characters all move forward by the length it returns. An ill-formed
 * byte comes back as invalid_scalar with length 1, so each caller resumes at the next byte and
 * never stalls or skips a valid sequence that follows.
 */
#include "core/text.h"

#include <cstdint>

namespace kivo::text {

namespace {

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0U) == 0x80U;
}

// Consuming exactly one byte lets a scan restart right after the bad byte.
constexpr Decoded invalid_byte{invalid_scalar, 1};

}  // namespace

Decoded decode_at(std::string_view text, std::size_t position) {
    const auto byte_at = [&](std::size_t index) {
        return static_cast<unsigned char>(text[position + index]);
    };
    const unsigned char lead = byte_at(0);
    // ASCII bytes decode to themselves in one byte.
    if (lead < 0x80U) {
        return {lead, 1};
    }

    std::size_t length = 0;
    char32_t scalar = 0;
    // The second byte's range is narrowed for some lead bytes; that is what excludes overlong
    // forms, surrogates and values above U+10FFFF without decoding them first.
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
    // Leads 0xC0 and 0xC1 fall through to invalid because they could only encode ASCII in two
    // bytes, and leads from 0xF5 up would exceed U+10FFFF. Likewise E0 needs a second byte from
    // A0, which rejects E0 80 80, and ED stops at 9F, which keeps out the surrogates D800–DFFF.
    if (lead >= 0xC2U && lead <= 0xDFU) {
        length = 2;
        scalar = lead & 0x1FU;
    } else if (lead >= 0xE0U && lead <= 0xEFU) {
        length = 3;
        scalar = lead & 0x0FU;
        if (lead == 0xE0U) {
            second_min = 0xA0;
        } else if (lead == 0xEDU) {
            second_max = 0x9F;
        }
    } else if (lead >= 0xF0U && lead <= 0xF4U) {
        length = 4;
        scalar = lead & 0x07U;
        if (lead == 0xF0U) {
            second_min = 0x90;
        } else if (lead == 0xF4U) {
            second_max = 0x8F;
        }
    } else {
        return invalid_byte;
    }

    // A sequence cut off by the end of the text is invalid, so no byte beyond the view is read.
    if (text.size() - position < length) {
        return invalid_byte;
    }
    const unsigned char second = byte_at(1);
    if (second < second_min || second > second_max) {
        return invalid_byte;
    }
    // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    scalar = (scalar << 6U) | (second & 0x3FU);
    for (std::size_t index = 2; index < length; ++index) {
        const unsigned char next = byte_at(index);
        if (!is_continuation(next)) {
            return invalid_byte;
        }
        scalar = (scalar << 6U) | (next & 0x3FU);
    }
    return {scalar, length};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t position = 0; position < text.size();) {
        const Decoded decoded = decode_at(text, position);
        if (decoded.scalar == invalid_scalar) {
            return false;
        }
        position += decoded.length;
    }
    return true;
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x0009:
        case 0x000A:
        case 0x000B:
        case 0x000C:
        case 0x000D:
        case 0x0020:
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // Covers U+2000 to U+200A, the run of spaces that the cases above leave out.
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_control(char32_t c) {
    return c <= 0x001F || (c >= 0x007F && c <= 0x009F);
}

std::string_view trim_white_space(std::string_view text) {
    // Forward only: UTF-8 cannot be decoded backwards reliably once invalid bytes are allowed.
    std::size_t begin = text.size();
    std::size_t end = 0;
    // `begin` keeps text.size() until the first non-space character is found, and `end` moves past
    // each later non-space character, so inner white space is kept.
    for (std::size_t position = 0; position < text.size();) {
        const Decoded decoded = decode_at(text, position);
        if (!is_white_space(decoded.scalar)) {
            if (begin == text.size()) {
                begin = position;
            }
            end = position + decoded.length;
        }
        position += decoded.length;
    }
    // Empty or all-white-space text yields an empty view at its end.
    if (begin == text.size()) {
        return text.substr(text.size());
    }
    return text.substr(begin, end - begin);
}

std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t position = 0;
    // Each step takes one character, so an invalid byte uses up one of the `count`.
    for (std::size_t taken = 0; taken < count && position < text.size(); ++taken) {
        position += decode_at(text, position).length;
    }
    return text.substr(0, position);
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plus_is_space) {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            // For example, "%2F" becomes 2 * 16 + 15 = 47, a slash. A "%" too close to the end, as
            // in a trailing "%4", stays literal, and decoded bytes are not scanned again, so
            // "%2541" gives "%41".
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return bytes;
}

// Only `text` is folded, so `lower` must already be lower case, or an upper-case letter in it
// never matches.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lower[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace kivo::text
