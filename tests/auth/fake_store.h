// An in-memory keyring item for tests of the code above the token store.
#pragma once

#include <optional>
#include <string>

#include "auth/token_store.h"

namespace kivo::testing {

// Stands in for TokenStore through a public item field. Setting one of the error fields makes the
// matching call fail with that sentence.
class FakeStore final : public auth::TokenStore {
public:
    std::optional<std::string> item;
    // Each error is checked first, so a failing set or remove leaves item as it was.
    std::optional<std::string> get_error, set_error, remove_error;

    std::expected<std::optional<std::string>, std::string> get() override {
        if (get_error) {
            return std::unexpected(*get_error);
        }
        return item;
    }
    std::expected<void, std::string> set(std::string_view text) override {
        if (set_error) {
            return std::unexpected(*set_error);
        }
        item = std::string(text);
        return {};
    }
    std::expected<void, std::string> remove() override {
        if (remove_error) {
            return std::unexpected(*remove_error);
        }
        item.reset();
        return {};
    }
};

}  // namespace kivo::testing
