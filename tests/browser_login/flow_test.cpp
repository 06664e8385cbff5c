// Whole browser sign-in attempts against the provider simulator, with a stand-in browser that
// follows the authorisation page's redirect to our loopback listener.
#include "browser_login/flow.h"

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "auth/token_store.h"
#include "fake_store.h"
#include "provider_fixture.h"

namespace kivo::browser_login {
namespace {

using json::Value;
using kivo::testing::FakeStore;
using kivo::testing::sim;
using namespace std::chrono_literals;

// A libcurl write callback. It appends size*count bytes to the std::string given as WRITEDATA and
// returns that count, which libcurl takes to mean every byte was handled.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Plays the user's browser: loads the authorisation URL in the background and follows its
// redirect, as a browser that the launcher started would.
class Browser {
public:
    explicit Browser(std::string ca) : ca_(std::move(ca)) {}
    // Joins all page loads so that no visit thread outlives the members it writes to.
    ~Browser() { finish(); }

    // Waits until every page load has ended.
    void finish() {
        for (auto& visit : visits_) {
            visit.join();
        }
        visits_.clear();
    }

    std::expected<void, std::string> open(std::string_view url) {
        std::lock_guard lock(mutex_);
        opened_.emplace_back(url);
        // With follow_ false the URL is only recorded. The attempt then waits at the listener
        // until it is cancelled or times out.
        if (follow_) {
            // Each visit runs on its own thread so that open returns at once, as a launched
            // browser would, while start goes on to wait for the redirect.
            visits_.emplace_back([this, target = std::string(url)] { visit(target); });
        }
        return {};
    }

    bool follow_ = true;
    std::vector<std::string> opened_;
    std::string last_page_;

private:
    void visit(const std::string& url) {
        CURL* curl = curl_easy_init();
        std::string page;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_.c_str());
        // Following redirects carries the load on from the authorisation page to the loopback
        // callback URL it redirects to.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        // Bypasses any proxy from the environment, so both the simulator and the loopback listener
        // are reached directly.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &page);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        (void)curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        std::lock_guard lock(mutex_);
        // Keeps the body of the last page reached, which after the redirect is the listener's
        // answer page.
        last_page_ = page;
    }

    std::string ca_;
    std::mutex mutex_;
    std::vector<std::thread> visits_;
};

class Flow : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts from a reset simulator and a new Browser that trusts the simulator's CA
        // file.
        sim().reset();
        api = sim().api();
        browser.emplace(*api.ca_file);
    }
    void TearDown() override {
        // Whatever a test left running ends with it.
        (void)auth_browser_cancel();
        browser.reset();
    }
    BrowserLogin login() {
        // The short poll and io limits keep the tests quick, and the 30s deadline bounds a test
        // whose redirect never comes.
        return {{api, store},
                [this](std::string_view url) { return browser->open(url); },
                ListenerLimits{.deadline = 30s, .poll = 10ms, .io = 2s}};
    }

    auth::ApiConfig api;
    FakeStore store;
    std::optional<Browser> browser;
};

TEST_F(Flow, SignsInThroughTheBrowser) {
    auto record = start(login(), "amazon");
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ((*record)["publicId"], "KV-7Q4M-2XD9");
    EXPECT_EQ((*record)["sessionType"], "native");
    // The store's item is set only if start saved the session.
    ASSERT_TRUE(store.item);
    auto stored = auth::session_token(*store.item);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->native);

    ASSERT_EQ(browser->opened_.size(), 1u);
    const std::string& url = browser->opened_[0];
    EXPECT_TRUE(url.starts_with(api.origin + "/oauth/native/authorize?client_id=vpn-kivo-ubuntu"
                                             "&provider=amazon&response_type=code"
                                             "&redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
        << url;
    // The listener is gone with the attempt, and the slot is free for the next one.
    EXPECT_FALSE(**PENDING.lock());
    // Joins the visit thread inside the test body rather than leaving it to TearDown.
    browser.reset();
}

TEST_F(Flow, OneAttemptAtATimeAndCancelEndsIt) {
    browser->follow_ = false;
    // The first attempt runs on another thread because start blocks until its listener gets a
    // redirect, a denial or a cancel.
    auto first = std::async(std::launch::async, [this] { return start(login(), "google"); });
    // Polls until the first attempt has stored its cancel flag in PENDING, which is what marks it
    // as running.
    while (!**PENDING.lock()) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(start(login(), "apple").error(),
              ApiError::client("A browser sign-in is already in progress."));
    ASSERT_TRUE(auth_browser_cancel());
    EXPECT_EQ(first.get().error(), ApiError::client("Browser sign-in was cancelled."));
    EXPECT_FALSE(**PENDING.lock());
    // No token request was made, because the attempt ended before any code arrived.
    EXPECT_TRUE(sim().requests("/api/v1/auth/native/token").empty());

    browser->follow_ = true;
    EXPECT_TRUE(start(login(), "apple")) << "a new attempt gets a fresh flag";
}

TEST_F(Flow, FailuresBeforeTheBrowserOpens) {
    EXPECT_EQ(start(login(), "Google").error(), ApiError::client("Unsupported sign-in provider."));
    BrowserLogin no_browser = login();
    // The launcher's error text is passed on unchanged as a client error.
    no_browser.open_browser = [](std::string_view) -> std::expected<void, std::string> {
        return std::unexpected("Browser konnte nicht geöffnet werden.");
    };
    EXPECT_EQ(start(no_browser, "google").error(),
              ApiError::client("Browser konnte nicht geöffnet werden."));
    EXPECT_FALSE(**PENDING.lock());
    // Neither failure sent any request to the simulator.
    EXPECT_TRUE(sim().requests().empty());
}

TEST_F(Flow, TheUserDeniesAccess) {
    // Makes the authorize endpoint redirect to the request's own redirect_uri with
    // error=access_denied and the request's state, so the listener receives a valid denial.
    sim().script(
        {{"path", "/oauth/native/authorize"},
         {"status", 302},
         {"headers",
          {{"Location", "{{query.redirect_uri}}?error=access_denied&state={{query.state}}"}}}});
    EXPECT_EQ(start(login(), "google").error(), ApiError::client("Browser sign-in was cancelled."));
    // Waits for the visit thread so that last_page_ holds the listener's cancellation page.
    browser->finish();
    EXPECT_NE(browser->last_page_.find("Sign-in was cancelled."), std::string::npos);
}

TEST_F(Flow, A429HoldsOffNewAttemptsUntilItsCoolDownHasPassed) {
    // The token exchange answers 429 with Retry-After 1, so the cool-down lasts one second.
    sim().script({{"method", "POST"},
                  {"path", "/api/v1/auth/native/token"},
                  {"status", 429},
                  {"headers", {{"Retry-After", "1"}}},
                  {"body", {{"message", "Too Many Attempts."}}}});
    EXPECT_EQ(start(login(), "google").error().message,
              "Too many sign-in attempts. Please wait before trying again.");
    // The time is taken after the throttled attempt has returned, so 1100ms from here is past the
    // one-second cool-down.
    const auto throttled = std::chrono::steady_clock::now();
    // The cool-down is checked first: even a bad provider name gets the cool-down's sentence.
    EXPECT_EQ(start(login(), "Google").error(),
              ApiError::client("Please wait before starting another browser sign-in."));
    // Only the first attempt opened a browser; the refused one never got that far.
    EXPECT_EQ(browser->opened_.size(), 1u);
    std::this_thread::sleep_until(throttled + 1100ms);
    auto record = start(login(), "google");
    EXPECT_TRUE(record) << record.error().message;
}

}  // namespace
}  // namespace kivo::browser_login
