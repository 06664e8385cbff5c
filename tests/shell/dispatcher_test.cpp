/*
 * Exercises Dispatcher over a four-command table, where each command declares typed arguments, a
 * placement, an error shape and a fallback sentence. dispatch returns false without answering for
 * unknown names. For known names it decodes the arguments first. Main-thread bodies answer before
 * dispatch returns, while blocking-pool bodies answer only after a job handed to the posting
 * function runs. The fixture queues those jobs under mutex_ and signals posted_ready_, and the
 * call helper waits for one job and runs it.
 */
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace kivo::shell {
namespace {

using namespace std::chrono_literals;

// This records what the vpn_connect body decoded, so a test can tell both that the body ran and
// which values it received.
struct Received {
    std::int64_t location_id = 0;
    std::string protocol;
};

// A dispatcher over a small table shaped like the real one, with a stand-in main thread: posted
// jobs queue up until the test runs them.
class DispatcherTest : public ::testing::Test {
protected:
    // The third argument receives the jobs that must run on the main thread. Here they wait in
    // posted_ until a test pops and runs one.
    DispatcherTest()
        : dispatcher_(table(), pool_, [this](std::move_only_function<void()> job) {
              std::lock_guard lock(mutex_);
              posted_.push_back(std::move(job));
              posted_ready_.notify_all();
          }) {}

    // The four commands cover both placements, both error shapes, a body that throws once on
    // request and a body that always throws.
    std::vector<Command> table() {
        return {
            {"vpn_connect",
             {{"locationId", ArgType::integer}, {"protocol", ArgType::text}},
             Placement::blocking_pool,
             ErrorShape::api_error,
             "VPN worker failed.",
             [this](const Args& args) {
                 // This body runs on a pool thread, so received_ is written under mutex_.
                 std::lock_guard lock(mutex_);
                 received_ = Received{args.integer(0), args.text(1)};
                 return Answer::success(json::Value(nullptr));
             }},
            {"open_external",
             {{"url", ArgType::text}},
             Placement::main_thread,
             ErrorShape::text,
             {},
             [this](const Args& args) {
                 main_thread_calls_ += 1;
                 return Answer::success(json::Value(args.text(0)));
             }},
            {"auth_login",
             {},
             Placement::blocking_pool,
             ErrorShape::api_error,
             "Sign-in could not be completed.",
             [this](const Args&) -> Answer {
                 // exchange(false) clears the flag while reading it, so only the next call throws.
                 if (throw_next_.exchange(false)) {
                     throw std::runtime_error("boom");
                 }
                 return Answer::success(json::Value("signed in"));
             }},
            {"vpn_status",
             {},
             Placement::blocking_pool,
             ErrorShape::text,
             "VPN worker failed.",
             [](const Args&) -> Answer { throw std::logic_error("boom"); }},
        };
    }

    // Dispatches and returns the answer, running the posted job the way the main loop would.
    std::optional<Answer> call(std::string_view name, std::string_view args_json) {
        // Empty text stands for no arguments; any other text must parse, or the dereference fails.
        auto args = args_json.empty() ? json::OrderedValue() : *json::parse_ordered(args_json);
        std::optional<Answer> answer;
        int answers = 0;
        bool handled = dispatcher_.dispatch(name, args, [&](Answer a) {
            answer = std::move(a);
            answers += 1;
        });
        if (!handled) {
            return std::nullopt;
        }
        // No answer yet means the body went to the pool. The helper waits up to ten seconds for
        // the posted job and runs it after releasing the lock, which the posting lambda also
        // takes.
        if (answers == 0) {
            std::move_only_function<void()> job;
            {
                std::unique_lock lock(mutex_);
                EXPECT_TRUE(posted_ready_.wait_for(lock, 10s, [&] { return !posted_.empty(); }));
                if (posted_.empty()) {
                    return std::nullopt;
                }
                job = std::move(posted_.front());
                posted_.pop_front();
            }
            job();
        }
        // Each handled call must produce exactly one answer.
        EXPECT_EQ(answers, 1);
        return answer;
    }

    std::mutex mutex_;
    std::condition_variable posted_ready_;
    std::deque<std::move_only_function<void()>> posted_;
    std::optional<Received> received_;
    std::atomic<bool> throw_next_{false};
    int main_thread_calls_ = 0;
    BlockingPool pool_;
    Dispatcher dispatcher_;
};

// In the text shape, an error answer is the sentence dumped as a JSON string.
std::string text(std::string_view sentence) {
    return json::dump(json::Value(std::string(sentence)));
}

TEST_F(DispatcherTest, DecodesArgumentsOrAnswersTheFixedSentence) {
    const std::string connect_missing = "command vpn_connect missing required key ";
    const std::string bad_location =
        "invalid args `locationId` for command `vpn_connect`: expected a signed 64-bit integer";
    struct Case {
        std::string_view args;
        std::optional<std::int64_t> location_id;  // body reached with this id, or an error below
        std::string error;
    };
    // locationId must be an exact signed 64-bit JSON integer, so INT64_MAX and INT64_MIN pass
    // while one past the maximum, 7.5, 7.0, a string and null fail. Unknown members are ignored,
    // and a missing key is reported by the first declared name that is absent.
    const Case cases[] = {
        {R"({"locationId":7,"protocol":"auto"})", 7, ""},
        {R"({"locationId":-3,"protocol":"ikev2","extra":[1]})", -3, ""},
        {R"({"locationId":9223372036854775807,"protocol":"auto"})", INT64_MAX, ""},
        {R"({"locationId":-9223372036854775808,"protocol":"auto"})", INT64_MIN, ""},
        {R"({"locationId":9223372036854775808,"protocol":"auto"})", {}, bad_location},
        {R"({"locationId":7.5,"protocol":"auto"})", {}, bad_location},
        {R"({"locationId":7.0,"protocol":"auto"})", {}, bad_location},
        {R"({"locationId":"7","protocol":"auto"})", {}, bad_location},
        {R"({"locationId":null,"protocol":"auto"})", {}, bad_location},
        {R"({"location_id":7,"protocol":"auto"})", {}, connect_missing + "locationId"},
        {R"({"locationId":7})", {}, connect_missing + "protocol"},
        {R"({})", {}, connect_missing + "locationId"},
        {"", {}, connect_missing + "locationId"},
        {R"("not an object")", {}, connect_missing + "locationId"},
        // A value of the wrong type is reported before a key that is missing.
        {R"({"protocol":5})",
         {},
         "invalid args `protocol` for command `vpn_connect`: expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        received_.reset();
        auto answer = call("vpn_connect", c.args);
        ASSERT_TRUE(answer);
        if (c.location_id) {
            EXPECT_TRUE(answer->ok);
            ASSERT_TRUE(received_);
            EXPECT_EQ(received_->location_id, *c.location_id);
        } else {
            EXPECT_EQ(*answer, (Answer{false, text(c.error)}));
            EXPECT_FALSE(received_) << "the body ran despite bad arguments";
        }
    }
}

// Any non-string value is refused before the body runs. A string holding an escaped NUL reaches
// the body and is dumped back with the same escape.
TEST_F(DispatcherTest, TextArgumentsAcceptOnlyStrings) {
    for (std::string_view bad : {R"({"url":5})", R"({"url":true})", R"({"url":null})",
                                 R"({"url":["https://vpn-kivo.example/"]})"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(
            call("open_external", bad),
            (Answer{false,
                    text("invalid args `url` for command `open_external`: expected a string")}));
    }
    EXPECT_EQ(main_thread_calls_, 0);
    EXPECT_EQ(call("open_external", R"({"url":"a\u0000b"})"), (Answer{true, R"("a\u0000b")"}));
}

// A main-thread body calls the answer callback synchronously, inside dispatch.
TEST_F(DispatcherTest, MainThreadBodiesAnswerBeforeDispatchReturns) {
    bool answered = false;
    ASSERT_TRUE(dispatcher_.dispatch("open_external", *json::parse_ordered(R"({"url":"x"})"),
                                     [&](Answer) { answered = true; }));
    EXPECT_TRUE(answered);
}

// The counter stays 0 until the posted job runs on this thread, which shows the pool never answers
// directly.
TEST_F(DispatcherTest, PoolAnswersArriveOnlyThroughTheMainThread) {
    std::atomic<int> answers = 0;
    ASSERT_TRUE(dispatcher_.dispatch("auth_login", {}, [&](Answer) { answers += 1; }));
    std::move_only_function<void()> job;
    {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(posted_ready_.wait_for(lock, 10s, [&] { return !posted_.empty(); }));
        job = std::move(posted_.front());
        posted_.pop_front();
    }
    EXPECT_EQ(answers, 0);
    job();
    EXPECT_EQ(answers, 1);
}

// The api_error shape wraps the fallback sentence in an object with kind client_error, a null
// status and empty errors, while the text shape gives the bare JSON string. After a throw, the
// next calls still answer normally, and the always-throwing command answers identically twice.
TEST_F(DispatcherTest, ABodyThatThrowsGetsItsSentenceInItsShapeAndLaterCallsWork) {
    throw_next_ = true;
    EXPECT_EQ(
        call("auth_login", ""),
        (Answer{
            false,
            R"({"kind":"client_error","status":null,"message":"Sign-in could not be completed.","errors":{}})"}));
    EXPECT_EQ(call("auth_login", ""), (Answer{true, R"("signed in")"}));
    EXPECT_EQ(call("vpn_status", ""), (Answer{false, R"("VPN worker failed.")"}));
    EXPECT_EQ(call("vpn_status", ""), (Answer{false, R"("VPN worker failed.")"}));
}

TEST_F(DispatcherTest, NamesAreExactAndCaseSensitive) {
    for (std::string_view name : {"VPN_CONNECT", "Open_external", "open_external ", "", "nope"}) {
        SCOPED_TRACE(name);
        bool answered = false;
        EXPECT_FALSE(dispatcher_.dispatch(name, {}, [&](Answer) { answered = true; }));
        EXPECT_FALSE(answered);
    }
    // The not-found sentence repeats the name exactly as given.
    EXPECT_EQ(not_found_message("VPN_STATUS"), "Command VPN_STATUS not found");
}

}  // namespace
}  // namespace kivo::shell
