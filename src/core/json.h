// JSON reading and writing without exceptions. nlohmann::json keeps object members in ascending
// byte order, which is the order everything we write uses, except the fixed-order records, which
// are built with nlohmann::ordered_json.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

// Deeper documents are refused while parsing: no answer we read nests more than a few levels,
// and everything that walks a value afterwards (copying, scrubbing, writing) recurses once per
// level, so a hostile document nested a hundred thousand levels deep would overflow a thread's
// stack.
inline constexpr std::size_t max_depth = 256;

// The parsed value, or nothing when `text` is not exactly one JSON value (surrounding white
// space allowed), is not valid UTF-8, or nests arrays and objects deeper than max_depth.
[[nodiscard]] std::optional<Value> parse(std::string_view text);
// Same, keeping object members in the order they appear in `text`.
[[nodiscard]] std::optional<OrderedValue> parse_ordered(std::string_view text);

// Compact text. Never fails: invalid UTF-8 in a string is replaced by U+FFFD.
[[nodiscard]] std::string dump(const Value& value);
[[nodiscard]] std::string dump(const OrderedValue& value);

}  // namespace kivo::json
