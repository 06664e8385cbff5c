// Arbitrary bytes as a request to the loopback sign-in listener.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browser_login/callback_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kivo::browser_login::Verdict;
    std::string_view request(reinterpret_cast<const char*>(data), size);
    // The state and port of the table the seeds come from; with others every seed would be bad.
    Verdict verdict = kivo::browser_login::classify(
        request, "Xq3-Zt_7uJkLmN0pQrStUvWxYz0123456789abcdEFG", 40123);
    // A code is only ever handed on when it is 1 to 1024 visible ASCII characters.
    if (verdict.kind == Verdict::Kind::code) {
        if (verdict.code.empty() || verdict.code.size() > 1024) {
            std::abort();
        }
        for (char c : verdict.code) {
            if (c < 0x21 || c > 0x7E) {
                std::abort();
            }
        }
    } else if (!verdict.code.empty()) {
        std::abort();
    }
    return 0;
}
