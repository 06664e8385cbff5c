#include "core/json.h"

#include <new>

namespace kivo::json {

namespace {

// Whether no array or object in `text` lies more than max_depth levels deep. Only brackets
// outside strings count; whether the text is JSON at all is the parser's business.
bool shallow_enough(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

template <class Json>
std::optional<Json> parse_as(std::string_view text) {
    // The parser takes a NUL byte for the end of the input and would accept "1\0junk"; a NUL
    // can never be part of valid JSON text anyway.
    if (text.find('\0') != std::string_view::npos || !shallow_enough(text)) {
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
