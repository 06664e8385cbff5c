#include "shell/open_external.h"

#include <gtest/gtest.h>

namespace kivo::shell {
namespace {

TEST(OpenExternal, OnlyTheProvidersSiteAndSupportAddressAreAllowed) {
    const std::pair<std::string_view, bool> cases[] = {
        {"https://vpn-kivo.example/privacy", true},
        {"https://vpn-kivo.example/", true},
        {"https://vpn-kivo.example/a b?c=\"d\"", true},
        {"mailto:support@vpn-kivo.example", true},
        {"mailto:support@vpn-kivo.example?subject=Hello", true},
        {"mailto:support@vpn-kivo.example?", true},
        {"mailto:support@vpn-kivo.example.attacker.test", false},
        {"mailto:support@vpn-kivo.example,someone@attacker.test", false},
        {"mailto:support@vpn-kivo.examplex", false},
        {"https://vpn-kivo.example", false},
        {"https://vpn-kivo.example.attacker.test/", false},
        {"https://vpn-kivo.example:443/", false},
        {"HTTPS://vpn-kivo.example/", false},
        {"http://vpn-kivo.example/", false},
        {"https://other.example/", false},
        {" https://vpn-kivo.example/", false},
        {"mailto:support@vpn-kivo.exampl", false},
        {"mailto:SUPPORT@vpn-kivo.example", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) {
        EXPECT_EQ(is_allowed_external(url), allowed) << url;
    }
}

TEST(OpenExternal, ARefusedAddressStartsNothing) {
    auto opened = open_external("https://other.example/");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Diese externe Adresse ist nicht erlaubt.");
}

}  // namespace
}  // namespace kivo::shell
