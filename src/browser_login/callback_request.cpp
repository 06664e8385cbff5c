/*
 * Judges the raw bytes of one loopback connection against the expected OAuth callback. classify
 * checks the size and UTF-8 first, then the request line (split by split_at_white_space), the
 * path, a single Host header naming this port, and finally the query (parsed by query_map and
 * form_decode). The query must carry the matching state, use only known names, and hold either a
 * usable code or access_denied, but not both. A wrong path is not_found even when the Host is
 * wrong, because the path is checked first.
 */
#include "browser_login/callback_request.h"

#include <map>
#include <optional>
#include <vector>

#include "core/text.h"

namespace kivo::browser_login {

namespace {

constexpr std::string_view crlf = "\r\n";

// Splits on Unicode white space by decoding one scalar at a time, so runs of blanks collapse: "GET
// /x HTTP/1.1" gives three tokens. classify has already checked that the text is valid UTF-8.
std::vector<std::string_view> split_at_white_space(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t start = std::string_view::npos;
    std::size_t position = 0;
    while (position < line.size()) {
        auto decoded = text::decode_at(line, position);
        bool blank = text::is_white_space(decoded.scalar);
        if (blank && start != std::string_view::npos) {
            tokens.push_back(line.substr(start, position - start));
            start = std::string_view::npos;
        } else if (!blank && start == std::string_view::npos) {
            start = position;
        }
        position += decoded.length;
    }
    if (start != std::string_view::npos) {
        tokens.push_back(line.substr(start));
    }
    return tokens;
}

// The values of every Host line after the request line.
std::vector<std::string_view> host_values(std::string_view head) {
    std::vector<std::string_view> values;
    // The first CRLF ends the request line, which is therefore skipped. The last header line has
    // no CRLF because head stops before "\r\n\r\n", so npos takes the rest. Lines without a colon
    // are ignored, and the name match ignores ASCII case.
    std::size_t line_end = head.find(crlf);
    while (line_end != std::string_view::npos) {
        std::size_t start = line_end + crlf.size();
        line_end = head.find(crlf, start);
        std::string_view line = head.substr(
            start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            text::equals_ignoring_ascii_case(line.substr(0, colon), "host")) {
            values.push_back(text::trim_white_space(line.substr(colon + 1)));
        }
    }
    return values;
}

// application/x-www-form-urlencoded decoding of one name or value: "+" is a space, "%XX" a byte,
// a "%" without two hex digits stays as it is, and bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view text) {
    // Percent-decoding can yield bytes that are not UTF-8, such as "%FF"; the loop turns each
    // invalid scalar into the three bytes of U+FFFD.
    const std::string bytes = text::percent_decode(text, /*plus_is_space=*/true);
    std::string decoded;
    decoded.reserve(bytes.size());
    std::size_t position = 0;
    while (position < bytes.size()) {
        auto scalar = text::decode_at(bytes, position);
        if (scalar.scalar == text::invalid_scalar) {
            decoded += "\xEF\xBF\xBD";
        } else {
            decoded.append(bytes, position, scalar.length);
        }
        position += scalar.length;
    }
    return decoded;
}

// The query as a URL parser leaves it at the end of "http://127.0.0.1:<port>/oauth/callback?…":
// the target holds no white space here, so the only change is that trailing C0 controls go.
// Characters the parser would percent-encode decode back to themselves below.
std::string_view parsed_query(std::string_view query) {
    // Drops every trailing byte up to 0x20, for example "state=b\x01" becomes "state=b". Controls
    // in the middle stay.
    while (!query.empty() && static_cast<unsigned char>(query.back()) <= 0x20) {
        query.remove_suffix(1);
    }
    return query;
}

// Name to value, or nothing when a name repeats.
std::optional<std::map<std::string, std::string>> query_map(std::string_view query) {
    std::map<std::string, std::string> pairs;
    // Empty pairs from "&&" or a trailing "&" are skipped. A pair without "=" gets an empty value,
    // so "code" maps to "".
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        std::size_t equals = pair.find('=');
        std::string name = form_decode(pair.substr(0, equals));
        std::string value =
            equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
        // emplace never overwrites, so a name that repeats after decoding ("state=a&st%61te=b")
        // rejects the whole query.
        if (!pairs.emplace(std::move(name), std::move(value)).second) {
            return std::nullopt;
        }
    }
    return pairs;
}

bool usable_code(std::string_view code) {
    // Allows 1 to 1024 bytes of printable ASCII (0x21 to 0x7E). Bytes of 0x80 and above are
    // negative in a signed char, so the < 0x21 test rejects them too.
    if (code.empty() || code.size() > 1024) {
        return false;
    }
    for (char c : code) {
        if (c < 0x21 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

}  // namespace

Verdict classify(std::string_view request, std::string_view state, std::uint16_t port) {
    const Verdict bad{Verdict::Kind::bad_request, {}};
    // The size check comes first and bounds all later scanning.
    if (request.size() > max_request_bytes || !text::is_valid_utf8(request)) {
        return bad;
    }
    // The head ends at the first blank line; anything after it is ignored.
    std::size_t head_end = request.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
        return bad;
    }
    std::string_view head = request.substr(0, head_end);
    auto tokens = split_at_white_space(head.substr(0, head.find(crlf)));
    if (tokens.size() != 3) {
        return bad;
    }
    std::string_view target = tokens[1];
    if (target.find('#') != std::string_view::npos || tokens[0] != "GET" ||
        (tokens[2] != "HTTP/1.0" && tokens[2] != "HTTP/1.1")) {
        return bad;
    }
    std::size_t question = target.find('?');
    // Without a "?" the whole target is the path. The match is exact, so "/oauth/callback/" is
    // not_found.
    if (target.substr(0, question) != "/oauth/callback") {
        return {Verdict::Kind::not_found, {}};
    }
    auto hosts = host_values(head);
    if (hosts.size() != 1 || hosts[0] != "127.0.0.1:" + std::to_string(port)) {
        return bad;
    }
    std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    auto pairs = query_map(parsed_query(query));
    if (!pairs) {
        return bad;
    }
    auto found_state = pairs->find("state");
    if (found_state == pairs->end() || found_state->second != state) {
        return bad;
    }
    // Any name besides code, state and error makes the request bad.
    for (const auto& [name, value] : *pairs) {
        if (name != "code" && name != "state" && name != "error") {
            return bad;
        }
    }
    auto code = pairs->find("code");
    auto error = pairs->find("error");
    if (code != pairs->end() && error == pairs->end() && usable_code(code->second)) {
        return {Verdict::Kind::code, code->second};
    }
    if (error != pairs->end() && code == pairs->end() && error->second == "access_denied") {
        return {Verdict::Kind::denial, {}};
    }
    // Both code and error, neither of them, an unusable code, or any other error value ends here.
    return bad;
}

}  // namespace kivo::browser_login
