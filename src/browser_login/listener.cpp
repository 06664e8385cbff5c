/*
 * Runs the loopback side of browser sign-in. wait() makes the listening socket non-blocking,
 * learns its IPv4 port, then accepts one connection at a time, checking the deadline and the
 * cancel flag before each accept. Each connection from a loopback peer gets time-outs, one request
 * read within the io window, a classification against the expected state and port, and one reply
 * page. Only a code, a denial, the cancel flag, the deadline or a listener failure ends the loop.
 * reply() builds the page and headers, and allows the closing script by its SHA-256 hash only on
 * "200 OK" pages.
 */
#include "browser_login/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "browser_login/callback_request.h"
#include "core/descriptor.h"
#include "core/random.h"

namespace kivo::browser_login {

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the cancel-flag path and the browser-denial path, so both report the same sentence.
constexpr std::string_view cancelled = "Browser sign-in was cancelled.";

bool is_loopback(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        // For IPv6 only ::1 counts; every other address family returns false.
        return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
    }
    return false;
}

void set_time_outs(int connection, std::chrono::milliseconds limit) {
    // For example, 1500 ms becomes 1,500,000 µs, which gives tv_sec 1 and tv_usec 500000. Both
    // setsockopt results are ignored.
    auto micro = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    timeval value{static_cast<time_t>(micro / 1'000'000),
                  static_cast<suseconds_t>(micro % 1'000'000)};
    (void)setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    (void)setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// The bytes of one request: until the end of its head, the peer's end, a failed or timed-out
// receive, or the end of the reading window, whichever comes first. Nothing once it is too long.
std::optional<std::string> read_request(int connection, std::chrono::milliseconds window) {
    const auto started = Clock::now();
    std::string buffer;
    char block[1024];
    while (Clock::now() - started < window) {
        // A receive time-out or error returns -1, and a closed peer returns 0. Either one ends the
        // read with whatever has arrived so far.
        ssize_t received = ::recv(connection, block, sizeof block, 0);
        if (received <= 0) {
            break;
        }
        buffer.append(block, static_cast<std::size_t>(received));
        // The whole buffer is searched each time, so a blank line split across two blocks is still
        // found.
        if (buffer.find("\r\n\r\n") != std::string::npos) {
            break;
        }
        // The limit is checked only after the terminator test, so a head that ends inside the
        // block that crosses the limit is still returned.
        if (buffer.size() > max_request_bytes) {
            return std::nullopt;
        }
    }
    return buffer;
}

}  // namespace

bool passing_accept_error(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED ||
           error == EPROTO;
}

std::string closing_script_source() {
    // The hash is taken over the exact script text, so editing closing_script changes the allowed
    // source with it.
    auto digest = sha256(closing_script);
    // The 32-byte digest gives 10 full groups plus 2 left-over bytes, so 43 Base64 characters and
    // one '=' make up 44.
    return "'sha256-" + base64_encode(digest, Base64Alphabet::standard, Base64Padding::with) + "'";
}

void reply(int connection, std::string_view status, std::string_view message) {
    // Only the exact status "200 OK" carries the script; denials are also sent as "200 OK", so
    // their tab closes too.
    const bool ok = status == "200 OK";
    std::string body =
        "<!doctype html><html lang=en><meta charset=utf-8><meta name=referrer "
        "content=no-referrer><title>VPN Kivo</title><body><h1>VPN Kivo</h1><p>";
    // The message goes into the HTML unescaped; every call in wait() passes a fixed sentence.
    body += message;
    body +=
        "</p><p>This tab will try to close automatically. If it stays open, you can close it and "
        "return to VPN Kivo Ubuntu.</p>";
    if (ok) {
        body += "<script>";
        body += closing_script;
        body += "</script>";
    }
    body += "</body></html>";

    std::string response = "HTTP/1.1 ";
    response += status;
    response += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
    response += std::to_string(body.size());
    response +=
        "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
        "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'; base-uri 'none'";
    // Without this source, default-src 'none' blocks every script, which matches error pages
    // having none.
    if (ok) {
        response += "; script-src " + closing_script_source();
    }
    response += "\r\nConnection: close\r\n\r\n";
    response += body;
    // A browser that has gone away changes nothing: the outcome is the same as if it had read it.
    (void)::send(connection, response.data(), response.size(), MSG_NOSIGNAL);
}

ApiResult<std::string> wait(int listener, std::string_view state, const CancelFlag& cancel,
                            const ListenerLimits& limits) {
    // A non-blocking listener lets accept4 return at once, so the loop keeps checking the deadline
    // and the cancel flag.
    int flags = ::fcntl(listener, F_GETFL);
    if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) < 0) {
        return client_failure("Could not prepare the local sign-in listener.");
    }
    const auto deadline = Clock::now() + limits.deadline;
    sockaddr_in local{};
    socklen_t local_size = sizeof local;
    // classify needs the port, and a listener that is not IPv4 is refused here.
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        local.sin_family != AF_INET) {
        return client_failure("Local callback is unavailable.");
    }
    const auto port = ntohs(local.sin_port);

    for (;;) {
        if (Clock::now() >= deadline) {
            return client_failure("Browser sign-in timed out. Start a new sign-in from the app.");
        }
        if (is_set(cancel)) {
            return client_failure(cancelled);
        }
        sockaddr_storage peer{};
        socklen_t peer_size = sizeof peer;
        // On Linux, accept4 without SOCK_NONBLOCK gives a blocking socket, so reads wait up to the
        // time-outs set below.
        Descriptor connection(
            ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC));
        if (!connection) {
            if (!passing_accept_error(errno)) {
                return client_failure("The local sign-in listener failed.");
            }
            // This is the idle case: when nothing is waiting, the loop sleeps one poll interval
            // before looking again.
            std::this_thread::sleep_for(limits.poll);
            continue;
        }
        // Non-loopback peers get no reply; the Descriptor closes them on continue.
        if (!is_loopback(peer)) {
            continue;
        }
        set_time_outs(connection.get(), limits.io);
        auto request = read_request(connection.get(), limits.io);
        // A request that ran over the size limit is classified as a default-constructed Verdict.
        Verdict verdict = request ? classify(*request, state, port) : Verdict{};
        // Checked again after the read because the read can take up to the io window. Cancelling
        // wins even over a valid code.
        if (is_set(cancel)) {
            reply(connection.get(), "400 Bad Request", "Sign-in was cancelled.");
            return client_failure(cancelled);
        }
        switch (verdict.kind) {
            case Verdict::Kind::code:
                reply(connection.get(), "200 OK",
                      "Browser confirmation received. The app will finish sign-in securely.");
                return std::move(verdict.code);
            case Verdict::Kind::denial:
                reply(connection.get(), "200 OK", "Sign-in was cancelled.");
                return client_failure(cancelled);
            // A not-found or bad request leaves the loop running until the deadline.
            case Verdict::Kind::not_found:
                reply(connection.get(), "404 Not Found", "Not found.");
                break;
            case Verdict::Kind::bad_request:
                reply(connection.get(), "400 Bad Request", "Invalid sign-in callback.");
                break;
        }
    }
}

}  // namespace kivo::browser_login
