#include "core/json.h"

#include <new>

namespace kivo::json {

namespace {

template <class Json>
std::optional<Json> parse_as(std::string_view text) {
    // The parser takes a NUL byte for the end of the input and would accept "1\0junk"; a NUL
    // can never be part of valid JSON text anyway.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    try {
        Json value = Json::parse(text.data(), text.data() + text.size(), nullptr,
                                 /*allow_exceptions=*/false);
        if (value.is_discarded()) {
            return std::nullopt;
        }
        return value;
    } catch (const std::bad_alloc&) {
        // A hostile body can be big enough to exhaust memory; that is a parse failure to the
        // caller, not a reason to take the process down.
        return std::nullopt;
    }
}

template <class Json>
std::string dump_as(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::optional<Value> parse(std::string_view text) {
    return parse_as<Value>(text);
}

std::optional<OrderedValue> parse_ordered(std::string_view text) {
    return parse_as<OrderedValue>(text);
}

std::string dump(const Value& value) {
    return dump_as(value);
}

std::string dump(const OrderedValue& value) {
    return dump_as(value);
}

}  // namespace kivo::json
