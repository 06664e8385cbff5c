// Its own program: a broken lock stays broken for the life of the process.
#include "browser_login/flow.h"

#include <gtest/gtest.h>

#include "break_lock.h"
#include "fake_store.h"

namespace kivo::browser_login {
namespace {

TEST(BrokenLocks, EveryEntryRefusesAsBusyAndNoBrowserOpens) {
    auth::ApiConfig nowhere;
    nowhere.origin = "https://127.0.0.1:9";
    kivo::testing::FakeStore store;
    int opened = 0;
    BrowserLogin login{.account = {nowhere, store},
                       .open_browser = [&](std::string_view) -> std::expected<void, std::string> {
                           ++opened;
                           return {};
                       }};
    const ApiError busy = ApiError::client("Browser sign-in is busy.");

    kivo::testing::break_lock(PENDING);
    EXPECT_EQ(start(login, "google").error(), busy);
    EXPECT_EQ(auth_browser_cancel().error(), "Browser sign-in is busy.");

    kivo::testing::break_lock(COOLDOWN);
    throttle_for(60);  // skipped, not a crash
    EXPECT_EQ(start(login, "google").error(), busy);
    EXPECT_EQ(opened, 0);
}

}  // namespace
}  // namespace kivo::browser_login
