// Arbitrary bytes as the Retry-After value of a throttled token answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/native_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view value(reinterpret_cast<const char*>(data), size);
    std::uint64_t seconds = kivo::auth::cooldown_seconds(value);
    if (seconds < 1 || seconds > 3600) {
        std::abort();
    }
    return 0;
}
