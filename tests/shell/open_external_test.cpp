/*
 * Tests the address check and the child launch behind open_external. is_allowed_external accepts
 * only https addresses on one site with a path, and mailto addresses to one support mailbox whose
 * optional query adds no recipients. open_external refuses anything else with a fixed message.
 * Otherwise it starts xdg-open as found through PATH, which the last test replaces with a script
 * that reports its arguments, its ignored signals and whether a descriptor leaked.
 */
#include "shell/open_external.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <glib.h>

namespace kivo::shell {
namespace {

TEST(OpenExternal, OnlyTheProvidersSiteAndSupportAddressAreAllowed) {
    // Scheme, host and mailbox must match exactly and case sensitively, and an added port or a
    // missing path slash is refused. In a mailto query, a to, cc or bcc header is refused in any
    // letter case or percent-encoded form, even with no value.
    const std::pair<std::string_view, bool> cases[] = {
        {"https://vpn-kivo.example/privacy", true},
        {"https://vpn-kivo.example/", true},
        {"https://vpn-kivo.example/a b?c=\"d\"", true},
        {"mailto:support@vpn-kivo.example", true},
        {"mailto:support@vpn-kivo.example?subject=Hello", true},
        {"mailto:support@vpn-kivo.example?", true},
        {"mailto:support@vpn-kivo.example?subject=Hello&body=to%3Dme&tone=x", true},
        {"mailto:support@vpn-kivo.example?subject=a&to=someone@attacker.test", false},
        {"mailto:support@vpn-kivo.example?To=someone@attacker.test", false},
        {"mailto:support@vpn-kivo.example?CC=someone@attacker.test", false},
        {"mailto:support@vpn-kivo.example?bCc=someone@attacker.test", false},
        {"mailto:support@vpn-kivo.example?%62cc=someone@attacker.test", false},
        {"mailto:support@vpn-kivo.example?%54%4F=someone@attacker.test", false},
        {"mailto:support@vpn-kivo.example?cc", false},
        {"mailto:support@vpn-kivo.example?body=x&&bcc=", false},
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

// A refused address returns the error before any process is started.
TEST(OpenExternal, ARefusedAddressStartsNothing) {
    auto opened = open_external("https://other.example/");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Diese externe Adresse ist nicht erlaubt.");
}

// The script writes its report to a temporary file and then moves it into place, so the polling
// loop below never reads a half-written report.
TEST(OpenExternal, XdgOpenGetsTheAddressAloneWithDefaultSignalsAndNoStrayDescriptor) {
    char pattern[] = "/tmp/kivo-open-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    const auto report = dir / "report";
    {
        std::ofstream script(dir / "xdg-open");
        script << "#!/bin/sh\n"
                  "{ echo \"$#:$1\"; /bin/sed -n 's/^SigIgn:\\t//p' /proc/self/status;\n"
                  "  [ -e /proc/self/fd/$CARELESS_FD ] && echo leaked; } > \"$0.tmp\"\n"
                  "/bin/mv \"$0.tmp\" "
               << report << "\n";
    }
    chmod((dir / "xdg-open").c_str(), 0755);

    // PATH is narrowed to the temporary directory so that open_external finds the script, and it
    // is restored right after the call.
    const std::string saved_path = std::getenv("PATH");
    setenv("PATH", dir.c_str(), 1);
    // SIGPIPE is ignored in this process, and the child must have it back at its default, which
    // the SigIgn line reveals.
    signal(SIGPIPE, SIG_IGN);
    int careless = open("/dev/null", O_RDONLY);  // as a library would, without close-on-exec
    // The script checks whether this descriptor number is still open in the child and prints
    // leaked if it is.
    setenv("CARELESS_FD", std::to_string(careless).c_str(), 1);
    // The address holds a space, a semicolon and $(id). The script must see one argument with the
    // text unchanged, which shows that no shell splits or expands it.
    auto opened = open_external("https://vpn-kivo.example/a b;$(id)");
    setenv("PATH", saved_path.c_str(), 1);
    close(careless);
    ASSERT_TRUE(opened) << opened.error();

    // Polls for up to 1000 times 10 ms, which is ten seconds.
    for (int i = 0; i < 1000 && !std::filesystem::exists(report); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (g_main_context_iteration(nullptr, FALSE)) {  // reaps the child
    }
    std::ifstream in(report);
    std::string arguments, ignored, rest;
    std::getline(in, arguments);
    std::getline(in, ignored);
    std::getline(in, rest);
    EXPECT_EQ(arguments, "1:https://vpn-kivo.example/a b;$(id)");
    // SigIgn is a hexadecimal mask in which bit n-1 stands for signal n, so the SIGPIPE bit must
    // be clear.
    EXPECT_EQ(std::strtoull(ignored.c_str(), nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0U) << ignored;
    // An empty third line means the script did not print leaked.
    EXPECT_EQ(rest, "");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kivo::shell
