#include "core/secret.h"

#include <string.h>

namespace kivo {

namespace {

void zero_strings(json::Value& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        explicit_bzero(text.data(), text.size());
    } else if (value.is_structured()) {
        // Parsed values are at most json::max_depth deep, so this recursion is bounded.
        for (auto& element : value) {
            zero_strings(element);
        }
    }
}

}  // namespace

void wipe(std::string& secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

void wipe_strings(json::Value& value) {
    zero_strings(value);
    value.clear();
}

}  // namespace kivo
