// Randomness from the kernel, and the encodings and digest built on it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// Fills `out` from getrandom(2). The process stops if the kernel cannot provide randomness:
// carrying on with predictable keys, states or names would be worse than not running.
void random_bytes(std::span<std::uint8_t> out);

// A random version-4 UUID, lowercase canonical text (36 characters).
[[nodiscard]] std::string new_uuid();

enum class Base64Alphabet { standard, url_safe };
enum class Base64Padding { with, without };

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes,
                                        Base64Alphabet alphabet, Base64Padding padding);
// Strict decoding: only the alphabet's characters, padding exactly as asked (canonical "="
// fill, or none), and zero bits in the unused tail of the last character. Nothing on any fault.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                                     Base64Alphabet alphabet,
                                                                     Base64Padding padding);

[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::string_view text);

}  // namespace kivo
