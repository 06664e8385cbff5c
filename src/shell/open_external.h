// Opens provider pages and the support address in the user's browser or mail program.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kivo::shell {

// Only the provider's own web site ("<origin>/…") and the support address ("mailto:<address>",
// optionally followed by "?…") may be opened, so a page tricked into asking cannot make us open
// arbitrary addresses.
[[nodiscard]] bool is_allowed_external(std::string_view url);

// Starts `xdg-open url` from PATH without waiting for it; the child is reaped by the main loop.
// Any thread. The error is the sentence to show.
[[nodiscard]] std::expected<void, std::string> open_external(std::string_view url);

}  // namespace kivo::shell
