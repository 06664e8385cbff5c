// Arbitrary bytes as the "data" of a WireGuard configuration answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "wireguard/configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = kivo::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) {
        return 0;
    }
    auto validated = kivo::wireguard::validate_data(*value);
    // What passes is exactly the seven members the worker is handed.
    if (validated && validated->size() != 7) {
        std::abort();
    }
    return 0;
}
