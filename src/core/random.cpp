/*
 * Supplies kernel randomness, version-4 UUID text, Base64 in two alphabets with optional padding,
 * and SHA-256 through OpenSSL. Failing to get random bytes or a digest aborts the process instead
 * of returning an error. Decoding is strict: it rejects bad lengths, characters outside the chosen
 * alphabet and non-zero left-over bits, so each byte string has exactly one accepted text.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

namespace kivo {

namespace {

constexpr std::string_view standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_safe_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view alphabet_of(Base64Alphabet alphabet) {
    return alphabet == Base64Alphabet::standard ? standard_alphabet : url_safe_alphabet;
}

// The 6-bit value of `c`, or -1 when `c` is not in the alphabet.
int sextet_of(char c, Base64Alphabet alphabet) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    const std::string_view chars = alphabet_of(alphabet);
    // The two alphabets differ only at indices 62 and 63, so '+' fails under the URL-safe alphabet
    // and '-' fails under the standard one.
    if (c == chars[62]) {
        return 62;
    }
    if (c == chars[63]) {
        return 63;
    }
    return -1;
}

[[noreturn]] void stop(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // getrandom can return fewer bytes than asked, so the loop continues from `filled`.
        const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            std::fprintf(stderr, "vpn-kivo: the kernel cannot provide random bytes: %s\n",
                         std::strerror(error));
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
}

std::string new_uuid() {
    std::array<std::uint8_t, 16> bytes{};
    random_bytes(bytes);
    // Sets the version nibble to 4; the next line sets the top two bits of byte 8 to binary 10.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0FU) | 0x40U);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3FU) | 0x80U);

    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        // Dashes before bytes 4, 6, 8 and 10 give 8-4-4-4-12 hex digits, 36 characters in all.
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            text.push_back('-');
        }
        text.push_back(digits[bytes[index] >> 4U]);
        text.push_back(digits[bytes[index] & 0x0FU]);
    }
    return text;
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding) {
    const std::string_view chars = alphabet_of(alphabet);
    std::string text;
    // Reserves the padded length: 5 bytes give (7 / 3) * 4 = 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t index = 0;
    for (; index + 3 <= bytes.size(); index += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[index]} << 16U) |
                                    (std::uint32_t{bytes[index + 1]} << 8U) | bytes[index + 2];
        text.push_back(chars[(group >> 18U) & 0x3FU]);
        text.push_back(chars[(group >> 12U) & 0x3FU]);
        text.push_back(chars[(group >> 6U) & 0x3FU]);
        text.push_back(chars[group & 0x3FU]);
    }
    const std::size_t rest = bytes.size() - index;
    if (rest == 0) {
        return text;
    }
    // For a tail of one byte 0x4D, the group is 0x4D0000, giving indices 19 and 16, which are
    // "TQ", then "==" when padding.
    std::uint32_t group = std::uint32_t{bytes[index]} << 16U;
    if (rest == 2) {
        group |= std::uint32_t{bytes[index + 1]} << 8U;
    }
    text.push_back(chars[(group >> 18U) & 0x3FU]);
    text.push_back(chars[(group >> 12U) & 0x3FU]);
    if (rest == 2) {
        text.push_back(chars[(group >> 6U) & 0x3FU]);
    }
    if (padding == Base64Padding::with) {
        // One left-over byte needs two '=' and two left-over bytes need one.
        text.append(3 - rest, '=');
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                       Base64Alphabet alphabet,
                                                       Base64Padding padding) {
    if (padding == Base64Padding::with) {
        // Padded text must be a whole number of 4-character groups before the '=' are removed.
        if (text.size() % 4 != 0) {
            return std::nullopt;
        }
        // At most two "=" and only at the very end; anything else is caught below as a
        // character outside the alphabet.
        for (int strip = 0; strip < 2 && !text.empty() && text.back() == '='; ++strip) {
            text.remove_suffix(1);
        }
    }
    // A single left-over character carries only 6 bits, which is less than a byte, so no input
    // length produces it.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }

    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t group = 0;
    std::size_t in_group = 0;
    for (const char c : text) {
        const int sextet = sextet_of(c, alphabet);
        if (sextet < 0) {
            return std::nullopt;
        }
        group = (group << 6U) | static_cast<std::uint32_t>(sextet);
        if (++in_group == 4) {
            bytes.push_back(static_cast<std::uint8_t>(group >> 16U));
            bytes.push_back(static_cast<std::uint8_t>(group >> 8U));
            bytes.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            in_group = 0;
        }
    }
    // Two characters hold 12 bits: the top 8 are the byte and the low 4 must be zero. "TQ" gives
    // 0x4D0 and so the byte 0x4D, while "TR" is rejected.
    if (in_group == 2) {
        if ((group & 0x0FU) != 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(group >> 4U));
    } else if (in_group == 3) {
        // Three characters hold 18 bits: two bytes plus 2 bits that must be zero.
        if ((group & 0x03U) != 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(group >> 10U));
        bytes.push_back(static_cast<std::uint8_t>(group >> 2U));
    }
    return bytes;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    // Some digest providers reject a null data pointer even for zero bytes.
    static constexpr std::uint8_t no_bytes = 0;
    const void* data = bytes.empty() ? &no_bytes : bytes.data();
    // A success code alone is not enough; the length must also be exactly 32.
    if (EVP_Digest(data, bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        stop("vpn-kivo: SHA-256 is unavailable");
    }
    return digest;
}

std::array<std::uint8_t, 32> sha256(std::string_view text) {
    // Hashes the text's bytes as they are, with no terminator.
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace kivo
