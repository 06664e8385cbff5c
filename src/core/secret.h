// Overwriting secrets before their memory is given back.
#pragma once

#include <string>

#include "core/json.h"

namespace kivo {

// Zeroes the text's bytes and empties it.
void wipe(std::string& secret);

// Zeroes every string in `value` (member names stay), then empties it. For documents that carry
// credentials among other data, such as the full locations document.
void wipe_strings(json::Value& value);

}  // namespace kivo
