#pragma once

#include <string_view>

namespace kivo::worker {

// The session worker script, byte for byte as Connect writes it into each private directory.
[[nodiscard]] std::string_view script();

}  // namespace kivo::worker
