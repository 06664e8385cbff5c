#include "browser_login/callback_request.h"

#include <gtest/gtest.h>

#include "seeds.h"

namespace kivo::browser_login {
namespace {

// Must match the port in the Host line that request() writes, because classify is given this port.
// Rows that change the port, drop it or use localhost expect bad_request.
constexpr std::uint16_t port = 40123;
// The expected state value. It contains a '-' so that one row can send it percent-encoded as %2D
// and still expect a match after decoding.
constexpr std::string_view state = "Xq3-Zt_7uJkLmN0pQrStUvWxYz0123456789abcdEFG";

using Kind = Verdict::Kind;

// A GET of `target` with a Host line for our port, then `more` header lines.
std::string request(std::string_view target, std::string_view more = "") {
    // Ends with the extra header lines and then the blank CRLF that closes the head. Callers
    // passing `more` must end each of their own lines with CRLF, as the Hostname and X-Junk rows
    // do.
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:40123\r\n" +
           std::string(more) + "\r\n";
}

// Every redirect row goes to /oauth/callback. The path must match exactly: a trailing slash
// already gives not_found.
std::string callback(std::string_view query) {
    return request("/oauth/callback?" + std::string(query));
}

// Puts the correct state first so rows only vary the other pairs. For example,
// with_state("code=abc") gives state=<state>&code=abc.
std::string with_state(std::string_view pairs) {
    return "state=" + std::string(state) + "&" + std::string(pairs);
}

TEST(Classify, EveryRuleInOrder) {
    const std::string good = with_state("code=abc");
    // Exactly 1024 bytes, the longest code the rows accept. One more character turns the verdict
    // into bad_request, and the limit counts characters after percent-decoding.
    const std::string code_1024(1024, 'c');
    struct Case {
        const char* name;
        std::string request;
        Verdict verdict;
    };
    // A bad_request verdict carries an empty code; only Kind::code verdicts hold text.
    const Verdict bad{Kind::bad_request, {}};
    const Verdict abc{Kind::code, "abc"};
    // Some rows pin things the parser accepts, such as a body after the head, a Hostname header, a
    // raw control byte ending the target, or a lone '%' kept literally. Any change to classify
    // must keep these verdicts as well as the rejections.
    const Case cases[] = {
        {"the redirect", callback(good), abc},
        {"HTTP/1.0", "GET /oauth/callback?" + good + " HTTP/1.0\r\nHost: 127.0.0.1:40123\r\n\r\n",
         abc},
        {"runs of spaces and tabs in the request line",
         "GET \t /oauth/callback?" + good + "  \tHTTP/1.1\r\nHost: 127.0.0.1:40123\r\n\r\n", abc},
        {"bytes after the head still have to be UTF-8", callback(good) + "\xff\xfe", bad},
        {"a body after the head", callback(good) + "body", abc},
        {"no empty line", "GET /oauth/callback?" + good + " HTTP/1.1\r\nHost: 127.0.0.1:40123\r\n",
         bad},
        {"method POST",
         "POST /oauth/callback?" + good + " HTTP/1.1\r\nHost: 127.0.0.1:40123\r\n\r\n", bad},
        {"method in lower case",
         "get /oauth/callback?" + good + " HTTP/1.1\r\nHost: 127.0.0.1:40123\r\n\r\n", bad},
        {"version HTTP/2",
         "GET /oauth/callback?" + good + " HTTP/2\r\nHost: 127.0.0.1:40123\r\n\r\n", bad},
        {"version in lower case",
         "GET /oauth/callback?" + good + " http/1.1\r\nHost: 127.0.0.1:40123\r\n\r\n", bad},
        {"two tokens", "GET /oauth/callback?" + good + "\r\nHost: 127.0.0.1:40123\r\n\r\n", bad},
        {"four tokens",
         "GET /oauth/callback?" + good + " HTTP/1.1 x\r\nHost: 127.0.0.1:40123\r\n\r\n", bad},
        {"a fragment", request("/oauth/callback?" + good + "#frag"), bad},
        {"a fragment on another path is still bad", request("/favicon.ico#x"), bad},
        {"another path", request("/favicon.ico"), {Kind::not_found, {}}},
        {"the path with a trailing slash",
         request("/oauth/callback/?" + good),
         {Kind::not_found, {}}},
        {"POST to another path is bad, not missing",
         "POST /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:40123\r\n\r\n", bad},
        {"Host name in upper case, spaces around the value",
         "GET /oauth/callback?" + good + " HTTP/1.1\r\nHOST:   127.0.0.1:40123  \r\n\r\n", abc},
        {"Host with a space before the colon",
         "GET /oauth/callback?" + good + " HTTP/1.1\r\nHost : 127.0.0.1:40123\r\n\r\n", bad},
        {"no Host", "GET /oauth/callback?" + good + " HTTP/1.1\r\n\r\n", bad},
        {"two equal Host lines", request("/oauth/callback?" + good, "Host: 127.0.0.1:40123\r\n"),
         bad},
        {"Host localhost",
         "GET /oauth/callback?" + good + " HTTP/1.1\r\nHost: localhost:40123\r\n\r\n", bad},
        {"Host without the port",
         "GET /oauth/callback?" + good + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", bad},
        {"Host with another port",
         "GET /oauth/callback?" + good + " HTTP/1.1\r\nHost: 127.0.0.1:40124\r\n\r\n", bad},
        {"Hostname is another header", request("/oauth/callback?" + good, "Hostname: x\r\n"), abc},
        {"no query", request("/oauth/callback"), bad},
        {"wrong state", callback("state=other&code=abc"), bad},
        {"missing state", callback("code=abc"), bad},
        {"state percent-encoded is decoded",
         callback("state=Xq3%2DZt_7uJkLmN0pQrStUvWxYz0123456789abcdEFG&code=abc"), abc},
        {"code twice", callback(with_state("code=abc&code=abc")), bad},
        {"state twice", callback(with_state("code=abc&state=" + std::string(state))), bad},
        {"a name repeated in another spelling", callback(with_state("code=abc&c%6Fde=abd")), bad},
        {"an unknown name", callback(with_state("code=abc&scope=email")), bad},
        {"error_description", callback(with_state("error=access_denied&error_description=no")),
         bad},
        {"code and error together", callback(with_state("code=abc&error=access_denied")), bad},
        {"access denied", callback(with_state("error=access_denied")), {Kind::denial, {}}},
        {"another error", callback(with_state("error=server_error")), bad},
        {"access denied in another case", callback(with_state("error=Access_Denied")), bad},
        {"neither code nor error", callback("state=" + std::string(state)), bad},
        {"empty pairs are skipped", callback("&&" + with_state("code=abc") + "&"), abc},
        {"empty code", callback(with_state("code=")), bad},
        {"code without =", callback(with_state("code")), bad},
        {"code of 1024 characters",
         callback(with_state("code=" + code_1024)),
         {Kind::code, code_1024}},
        {"code of 1025 characters", callback(with_state("code=" + code_1024 + "c")), bad},
        {"code of 1024 after decoding",
         callback(with_state("code=%21" + code_1024.substr(1))),
         {Kind::code, "!" + code_1024.substr(1)}},
        {"code with an encoded space", callback(with_state("code=a%20b")), bad},
        {"code with +, a space after decoding", callback(with_state("code=a+b")), bad},
        {"code with an encoded control", callback(with_state("code=a%01b")), bad},
        {"code beyond ASCII", callback(with_state("code=%C3%A9")), bad},
        {"code with a lone percent", callback(with_state("code=a%zz")), {Kind::code, "a%zz"}},
        {"code with an encoded byte that is not UTF-8", callback(with_state("code=a%FF")), bad},
        {"a trailing control goes with URL parsing",
         "GET /oauth/callback?" + with_state("code=abc") +
             "\x01 HTTP/1.1\r\nHost: 127.0.0.1:40123\r\n\r\n",
         abc},
        {"raw non-ASCII in the code", callback(with_state("code=ab\xc3\xa9")), bad},
        {"invalid UTF-8 anywhere", request("/oauth/callback?" + good, "X-Junk: \xc3\x28\r\n"), bad},
        {"no-break space splits the request line",
         "GET\xc2\xa0/oauth/callback?" + good + " HTTP/1.1\r\nHost: 127.0.0.1:40123\r\n\r\n", abc},
    };
    // The counter gives each seed its own index, so reordering or inserting rows renumbers the
    // written seeds.
    std::size_t row = 0;
    for (const auto& c : cases) {
        // The row name is streamed into the failure message so that a mismatch names its case.
        EXPECT_EQ(classify(c.request, state, port), c.verdict) << c.name;
        // Every row is written as a seed whether or not its check passed.
        testing::write_seed("callback_request", row++, c.request);
    }
}

// Shows that the limit applies to the whole buffer, padding headers included, not only to the
// request line.
TEST(Classify, SizeLimitCountsEveryByteRead) {
    const std::string head = callback(with_state("code=abc"));
    // Drops the final CRLF of the head so that a padding header can be appended before the closing
    // blank line.
    std::string fits = head.substr(0, head.size() - 2);
    // The 11 subtracted covers "X-Pad: " (7 bytes) plus the two CRLFs (4 bytes). The padding
    // therefore fills the buffer to exactly max_request_bytes.
    fits += "X-Pad: " + std::string(max_request_bytes - fits.size() - 11, 'p') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), max_request_bytes);
    EXPECT_EQ(classify(fits, state, port).kind, Verdict::Kind::code);
    std::string over = fits;
    // The byte is inserted before the final four bytes (CRLF CRLF). The head stays well formed and
    // only its size is one over.
    over.insert(over.size() - 4, "p");
    ASSERT_EQ(over.size(), max_request_bytes + 1);
    EXPECT_EQ(classify(over, state, port).kind, Verdict::Kind::bad_request);
}

}  // namespace
}  // namespace kivo::browser_login
