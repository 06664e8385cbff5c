// The key text and device ID rules.
#include <gtest/gtest.h>

#include <string>

#include "wireguard/device.h"

namespace kivo::wireguard {
namespace {

// Key accepts only standard-alphabet base64 of 44 characters ending in exactly one '=' and
// encoding exactly 32 bytes. The unused bits of the last character must be zero, and the bytes
// must not all be zero. Whitespace, URL-safe characters, missing padding and extra padding are all
// refused, as is the empty string.
TEST(KeyRule, OnlyCanonicalBase64OfThirtyTwoBytesThatAreNotAllZero) {
    const std::string good = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
    const std::pair<std::string, bool> cases[] = {
        {good, true},
        {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=", true},
        {"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", true},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},  // 32 zero bytes
        {good.substr(0, 43), false},                              // no padding
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", false},  // 31 bytes
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", false},  // 33 bytes
        {good.substr(0, 42) + "n=", false},   // unused bits set in the last character
        {good.substr(0, 42) + "m==", false},  // padding past the 44th character
        {"yAnz5TF-lXXJte14tji3zlMNq-hd2rYUIgJBgB3fBmk=", false},  // URL-safe alphabet
        {" " + good.substr(1), false},
        {good + "\n", false},
        {good.substr(0, 43) + "A", false},  // no padding where one is due
        {"", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(key(text), expected) << text;
    }
}

// Device_id requires exactly 36 characters, each a hex digit in either case or a hyphen, in any
// position. A string of 36 hyphens therefore passes, while 35 or 37 characters, a 'g', a space or
// a brace fail.
TEST(DeviceIdRule, ThirtySixHexDigitsOrHyphensInAnyPlace) {
    const std::pair<std::string, bool> cases[] = {
        {"0b7f4e3c-6f1a-4c9d-9a55-3e2d1c0b9a87", true},
        {"0B7F4E3C-6F1A-4C9D-9A55-3E2D1C0B9A87", true},
        {"0b7f4e3c6f1a4c9d9a553e2d1c0b9a87----", true},
        {"------------------------------------", true},
        {"0b7f4e3c-6f1a-4c9d-9a55-3e2d1c0b9a8", false},
        {"0b7f4e3c-6f1a-4c9d-9a55-3e2d1c0b9a871", false},
        {"0b7f4e3c-6f1a-4c9d-9a55-3e2d1c0b9a8g", false},
        {"0b7f4e3c-6f1a-4c9d-9a55-3e2d1c0b9a8 ", false},
        {"{b7f4e3c-6f1a-4c9d-9a55-3e2d1c0b9a87", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(device_id(text), expected) << text;
    }
}

}  // namespace
}  // namespace kivo::wireguard
