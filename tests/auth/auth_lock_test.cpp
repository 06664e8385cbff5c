// Its own program: a broken AUTH_LOCK stays broken for the life of the process.
#include "auth/account.h"
#include "auth/locations.h"
#include "auth/login.h"
#include "auth/logout.h"
#include "auth/native_exchange.h"
#include "auth/wireguard_configuration.h"

#include <gtest/gtest.h>

#include "break_lock.h"
#include "fake_store.h"

namespace kivo::auth {
namespace {

// With AUTH_LOCK taken and then broken, every operation must fail at once with the same client
// error; the unreachable origin would give a different error to any call that got through.
TEST(AuthLock, OnceBrokenEveryHolderRefusesAtOnce) {
    ApiConfig nowhere;
    nowhere.origin =
        "https://127.0.0.1:9";  // anything that got past the lock would fail differently
    kivo::testing::FakeStore store;
    store.item = "tok";
    AuthContext context{nowhere, store};
    // Taking the lock first shows that it still works before break_lock is applied.
    ASSERT_TRUE(AUTH_LOCK.lock());
    kivo::testing::break_lock(AUTH_LOCK);
    const ApiError refused = ApiError::client("Session manager is unavailable.");
    EXPECT_EQ(login(context, "ann@example.org", "pw").error(), refused);
    EXPECT_EQ(restore(context).error(), refused);
    EXPECT_EQ(account(context).error(), refused);
    EXPECT_EQ(locations(context).error(), refused);
    // Records whether native_exchange called its callback; it must stay false because the refusal
    // comes before the callback could run.
    bool throttled = false;
    const NativeGrant grant{
        .code = "c", .redirect_uri = "http://127.0.0.1:1/oauth/callback", .code_verifier = "v"};
    EXPECT_EQ(
        native_exchange(context, grant, new_cancel_flag(), [&](std::uint64_t) { throttled = true; })
            .error(),
        refused);
    EXPECT_FALSE(throttled);
    EXPECT_EQ(wireguard_configuration(context, "s", "d", "k").error(), refused);
    EXPECT_EQ(logout(context).error(), refused);
    // Refusal leaves the stored item untouched, even for logout.
    EXPECT_EQ(store.item, "tok");
}

}  // namespace
}  // namespace kivo::auth
