// The loopback listener over real sockets, with its time limits shortened.
#include "browser_login/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/descriptor.h"

namespace kivo::browser_login {
namespace {

using namespace std::chrono_literals;

// The state every valid request here carries; wait is given this same value.
constexpr std::string_view state = "s-123";
// Shortened limits: a 300ms reading window per connection and a 10ms poll. The 20s deadline is
// only a bound for tests that go wrong.
constexpr ListenerLimits quick{.deadline = 20s, .poll = 10ms, .io = 300ms};

class Listener : public ::testing::Test {
protected:
    // Binds loopback with port 0 so the kernel picks a free port, then reads that port back with
    // getsockname into port_.
    void SetUp() override {
        socket_ = Descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(socket_.get(), 16), 0);
        socklen_t size = sizeof address;
        ASSERT_EQ(::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
        port_ = ntohs(address.sin_port);
    }

    // Runs wait on another thread because it blocks. The future yields the code or the error the
    // listener ended with.
    std::future<ApiResult<std::string>> start(ListenerLimits limits = quick) {
        return std::async(std::launch::async,
                          [this, limits] { return wait(socket_.get(), state, cancel_, limits); });
    }

    // The kernel completes the TCP handshake from the listen backlog, so connect succeeds even
    // before wait has accepted.
    Descriptor connect() const {
        Descriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
                  0);
        return client;
    }

    static void send_all(const Descriptor& client, std::string_view bytes) {
        // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising
        // SIGPIPE, so the assertion fails rather than the process dying.
        ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Everything the listener wrote before it closed the connection.
    static std::string answer(const Descriptor& client) {
        std::string all;
        char block[4096];
        ssize_t got = 0;
        // Reads until recv returns 0 at the listener's close, or an error. Since the listener
        // closes after each answer, this collects its whole response.
        while ((got = ::recv(client.get(), block, sizeof block, 0)) > 0) {
            all.append(block, static_cast<std::size_t>(got));
        }
        return all;
    }

    // The Host line carries the fixture's real port, which the listener checks.
    std::string request(std::string_view query) const {
        return "GET /oauth/callback?" + std::string(query) +
               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    }

    std::string exchange(std::string_view bytes) const {
        Descriptor client = connect();
        send_all(client, bytes);
        return answer(client);
    }

    Descriptor socket_;
    std::uint16_t port_ = 0;
    CancelFlag cancel_ = new_cancel_flag();
};

// Text up to the first CRLF, or the whole response if there is none.
std::string status_line(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

TEST_F(Listener, RejectedRequestsAreAnsweredAndTheRedirectStillArrives) {
    auto waiting = start();
    // Another path gets 404 even though this Host line has no port.
    std::string missing = exchange("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(status_line(missing), "HTTP/1.1 404 Not Found");
    EXPECT_NE(missing.find("<p>Not found.</p>"), std::string::npos);
    std::string wrong = exchange(request("state=other&code=abc"));
    EXPECT_EQ(status_line(wrong), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(wrong.find("<p>Invalid sign-in callback.</p>"), std::string::npos);
    // Error pages carry neither the closing script nor a script-src policy.
    for (const auto* page : {&missing, &wrong}) {
        EXPECT_EQ(page->find("<script>"), std::string::npos);
        EXPECT_EQ(page->find("script-src"), std::string::npos);
    }

    // The rejected requests above did not end the wait; the valid redirect still delivers its
    // code.
    std::string ok = exchange(request("state=s-123&code=the-code"));
    auto code = waiting.get();
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(*code, "the-code");

    std::string body =
        "<!doctype html><html lang=en><meta charset=utf-8><meta name=referrer "
        "content=no-referrer><title>VPN Kivo</title><body><h1>VPN Kivo</h1><p>Browser "
        "confirmation received. The app will finish sign-in securely.</p><p>This tab will try to "
        "close automatically. If it stays open, you can close it and return to VPN Kivo "
        "Ubuntu.</p><script>" +
        std::string(closing_script) + "</script></body></html>";
    // The success answer is pinned byte for byte: the header order, a Content-Length equal to the
    // body's size, and a policy that allows only the closing script by its hash.
    EXPECT_EQ(ok, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) +
                      "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                      "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'; "
                      "base-uri 'none'; script-src " +
                      closing_script_source() + "\r\nConnection: close\r\n\r\n" + body);
}

TEST_F(Listener, DenialEndsTheAttemptWithAClosingPage) {
    auto waiting = start();
    std::string page = exchange(request("error=access_denied&state=s-123"));
    EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
    EXPECT_NE(page.find("<p>Sign-in was cancelled.</p>"), std::string::npos);
    EXPECT_NE(page.find("<script>"), std::string::npos);
    // A denial is answered 200 with the closing script, yet wait returns the cancelled error.
    EXPECT_EQ(waiting.get().error(), ApiError::client("Browser sign-in was cancelled."));
}

TEST_F(Listener, ASilentClientGetsA400AfterTheReadingWindowAndWaitingGoesOn) {
    auto waiting = start();
    Descriptor silent = connect();
    auto started = std::chrono::steady_clock::now();
    // The client sends nothing, so answer blocks until the listener gives up after quick.io and
    // replies 400.
    std::string page = answer(silent);
    EXPECT_GE(std::chrono::steady_clock::now() - started, quick.io);
    EXPECT_EQ(status_line(page), "HTTP/1.1 400 Bad Request");
    // After the silent client the listener accepts again, so the redirect still arrives.
    exchange(request("state=s-123&code=c"));
    EXPECT_EQ(*waiting.get(), "c");
}

// A client that keeps sending a byte at a time never resets the receive time-out; only the
// reading window bounds how long it holds the listener. With the shipped limits, unshortened.
TEST_F(Listener, ASlowClientIsCutOffAfterTwoSecondsAndWaitingGoesOn) {
    // Default-constructed limits are the shipped ones, including the two-second reading window
    // this test measures.
    auto waiting = start(ListenerLimits{});
    Descriptor slow = connect();
    std::atomic<bool> cut_off = false;
    std::thread trickle([&] {
        const std::string bytes = request("state=s-123&code=slow");
        for (char byte : bytes) {
            // Stops once the reply has come in or a send fails. cut_off is atomic because the main
            // thread sets it while this thread reads it.
            if (cut_off || ::send(slow.get(), &byte, 1, MSG_NOSIGNAL) != 1) {
                return;
            }
            // At 250ms a byte, the several dozen bytes of the request would take well over ten
            // seconds, far past the window.
            std::this_thread::sleep_for(250ms);
        }
    });
    auto started = std::chrono::steady_clock::now();
    std::string page = answer(slow);
    auto held = std::chrono::steady_clock::now() - started;
    cut_off = true;
    trickle.join();
    EXPECT_GE(held, 2s);
    // The upper bound shows that each arriving byte did not extend the window.
    EXPECT_LT(held, 3s);
    EXPECT_EQ(status_line(page), "HTTP/1.1 400 Bad Request");
    exchange(request("state=s-123&code=c"));
    EXPECT_EQ(*waiting.get(), "c");
}

TEST_F(Listener, AnOversizedRequestIsRefusedWithoutBufferingMore) {
    auto waiting = start();
    Descriptor client = connect();
    // More than 8192 bytes of one header line, with no blank line. The reply is a 400 rather than
    // a wait for the rest of the head.
    send_all(client, "GET /oauth/callback HTTP/1.1\r\nX: " + std::string(8192, 'x'));
    EXPECT_EQ(status_line(answer(client)), "HTTP/1.1 400 Bad Request");
    exchange(request("state=s-123&code=c"));
    EXPECT_EQ(*waiting.get(), "c");
}

TEST_F(Listener, AClientThatResetsBeforeTheAcceptDoesNotEndTheSignIn) {
    {
        Descriptor client = connect();
        // SO_LINGER on with a zero timeout makes the close send a reset instead of an orderly
        // shutdown.
        linger hard{1, 0};
        ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    }  // closed with a reset while still in the accept queue
    // wait starts only after the reset, so its first accept may meet the aborted connection, and
    // that must not end the attempt.
    auto waiting = start();
    exchange(request("state=s-123&code=c"));
    auto code = waiting.get();
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(*code, "c");
}

TEST(AcceptErrors, OnlyAFailingListenerEndsTheSignIn) {
    // passing_accept_error treats these errors as passing, so waiting continues.
    for (int error : {EAGAIN, EWOULDBLOCK, EINTR, ECONNABORTED, EPROTO}) {
        EXPECT_TRUE(passing_accept_error(error)) << error;
    }
    // These errors end the sign-in.
    for (int error : {EBADF, EINVAL, EMFILE, ENFILE, ENOBUFS, ENOMEM, ENOTSOCK}) {
        EXPECT_FALSE(passing_accept_error(error)) << error;
    }
}

TEST_F(Listener, CancelWhileIdleEndsWithoutAnsweringAnyone) {
    auto waiting = start();
    // The pause lets wait settle into its idle loop before the flag is set.
    std::this_thread::sleep_for(50ms);
    // Setting the shared flag is all a cancel takes; wait notices it between polls.
    cancel_->store(true);
    EXPECT_EQ(waiting.get().error(), ApiError::client("Browser sign-in was cancelled."));
}

TEST_F(Listener, CancelWhileARequestIsReadAnswersItAsCancelled) {
    // A 2s reading window keeps the connection open long enough for the flag to be set
    // mid-request.
    auto waiting = start(ListenerLimits{.deadline = 20s, .poll = 10ms, .io = 2s});
    Descriptor client = connect();
    send_all(client, "GET /oauth/callback?state=s-123&code=c HTTP/1.1\r\n");
    std::this_thread::sleep_for(200ms);
    cancel_->store(true);
    // The rest of the head arrives after the cancel. Even so, the reply is a 400 cancellation page
    // without the closing script, and the code is never returned.
    send_all(client, "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
    std::string page = answer(client);
    EXPECT_EQ(status_line(page), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(page.find("<p>Sign-in was cancelled.</p>"), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_EQ(waiting.get().error(), ApiError::client("Browser sign-in was cancelled."));
}

TEST_F(Listener, TheDeadlineCountsFromTheStartWhateverArrives) {
    // A 400ms deadline with a 300ms reading window. The wrong-state request is rejected and no
    // valid one follows, so the deadline ends the wait.
    auto waiting = start(ListenerLimits{.deadline = 400ms, .poll = 10ms, .io = 300ms});
    exchange(request("state=wrong&code=c"));
    EXPECT_EQ(waiting.get().error(),
              ApiError::client("Browser sign-in timed out. Start a new sign-in from the app."));
}

TEST_F(Listener, AListenerThatIsNotASocketFails) {
    // A duplicate of stderr is a valid descriptor but not a socket, so wait fails with the
    // unavailable error.
    Descriptor not_socket(::dup(STDERR_FILENO));
    auto result = wait(not_socket.get(), state, cancel_, quick);
    EXPECT_EQ(result.error(), ApiError::client("Local callback is unavailable."));
}

}  // namespace
}  // namespace kivo::browser_login
