/*
 * Turns failed provider responses into ApiError records and writes them as JSON. failure() picks
 * the kind from the status, takes the message from the body's "message" or a per-status default,
 * and takes field errors from the body's "errors" object. Every text it takes passes through
 * clean(), which redacts secrets, drops control characters other than line feed, redacts again and
 * shortens to 1000 characters. At most 12 fields and 4 messages per field are kept. Client errors
 * skip cleaning entirely.
 */
#include "core/api_error.h"

#include <utility>

#include "core/json.h"
#include "core/text.h"

namespace kivo {

namespace {

constexpr std::size_t max_message_characters = 1000;
constexpr std::size_t max_error_fields = 12;
constexpr std::size_t max_messages_per_field = 4;
constexpr std::string_view redacted = "[redacted]";

// Secrets are applied in order, each replacing all of its non-overlapping matches from left to
// right. Empty secrets are skipped because they would match at every position. For example,
// "abcab" with the secret "ab" becomes "[redacted]c[redacted]".
std::string redact(std::string text, const std::vector<std::string_view>& secrets) {
    for (const std::string_view secret : secrets) {
        if (secret.empty()) {
            continue;
        }
        std::string::size_type found = text.find(secret);
        // When the secret is absent, the text is not copied.
        if (found == std::string::npos) {
            continue;
        }
        std::string replaced;
        replaced.reserve(text.size());
        std::string::size_type from = 0;
        for (; found != std::string::npos; found = text.find(secret, from)) {
            replaced.append(text, from, found - from);
            replaced.append(redacted);
            // Resuming past the match keeps matches from overlapping: "aaa" with the secret "aa"
            // gives "[redacted]a".
            from = found + secret.size();
        }
        replaced.append(text, from);
        text = std::move(replaced);
    }
    return text;
}

std::string without_control_characters(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t position = 0; position < text.size();) {
        const text::Decoded decoded = text::decode_at(text, position);
        // Invalid bytes are kept as they are; dumping to JSON replaces them later.
        if (decoded.scalar == U'\n' || decoded.scalar == text::invalid_scalar ||
            !text::is_control(decoded.scalar)) {
            kept.append(text.substr(position, decoded.length));
        }
        // Advancing by the decoded length copies multi-byte characters whole.
        position += decoded.length;
    }
    return kept;
}

std::string_view default_message(std::uint16_t status) {
    switch (status) {
        case 401:
            // Shares the constant that session_expired() relies on.
            return session_expired_message;
        case 403:
            return "This request is not permitted. Your account has not been signed out.";
        case 429:
            return "Too many attempts. Please try again later.";
        default:
            return "The request could not be completed.";
    }
}

std::string kind_of(std::uint16_t status) {
    switch (status) {
        case 401:
            return "unauthorized";
        case 403:
            return "forbidden";
        case 422:
            return "validation";
        default:
            return "api_error";
    }
}

// The result views either the body's own string or a literal, so it is valid only while `body`
// lives; failure() passes it to clean() at once.
std::string_view message_of(std::uint16_t status, const nlohmann::json& body) {
    if (body.is_object()) {
        const auto found = body.find("message");
        if (found != body.end() && found->is_string()) {
            const std::string& message = found->get_ref<const std::string&>();
            // Surrounding white space only decides whether there is a message; it is kept.
            if (!text::trim_white_space(message).empty()) {
                return message;
            }
        }
    }
    return default_message(status);
}

std::vector<std::string> field_messages(const nlohmann::json& value,
                                        const std::vector<std::string_view>& secrets) {
    std::vector<std::string> messages;
    if (value.is_string()) {
        // A single string becomes a one-element list.
        messages.push_back(clean(value.get_ref<const std::string&>(), secrets));
    } else if (value.is_array()) {
        for (const nlohmann::json& element : value) {
            // The cap counts kept strings only; non-string elements are skipped and do not count.
            if (messages.size() == max_messages_per_field) {
                break;
            }
            if (element.is_string()) {
                messages.push_back(clean(element.get_ref<const std::string&>(), secrets));
            }
        }
    }
    return messages;
}

std::map<std::string, std::vector<std::string>> errors_of(
    const nlohmann::json& body, const std::vector<std::string_view>& secrets) {
    std::map<std::string, std::vector<std::string>> errors;
    if (!body.is_object()) {
        return errors;
    }
    const auto found = body.find("errors");
    if (found == body.end() || !found->is_object()) {
        return errors;
    }
    // nlohmann::json objects iterate in ascending byte order of the member names.
    std::size_t visited = 0;
    for (auto member = found->begin(); member != found->end(); ++member) {
        // Every member counts toward the cap, including ones that yield no messages, so only the
        // first 12 names in order are looked at.
        if (visited++ == max_error_fields) {
            break;
        }
        std::vector<std::string> messages = field_messages(member.value(), secrets);
        if (!messages.empty()) {
            // If two names become equal after cleaning, the later member's messages replace the
            // earlier ones.
            errors.insert_or_assign(clean(member.key(), secrets), std::move(messages));
        }
    }
    return errors;
}

}  // namespace

ApiError ApiError::client(std::string message) {
    return ApiError{.kind = "client_error",
                    .status = std::nullopt,
                    .message = std::move(message),
                    .errors = {}};
}

ApiError session_expired() {
    // A null body falls through to the 401 default message and an empty error map.
    return failure(401, nullptr, {});
}

ApiError failure(std::uint16_t status, const nlohmann::json& body,
                 const std::vector<std::string_view>& secrets) {
    // For example, a 422 with no "message" gets kind "validation" and the message "The request
    // could not be completed.".
    return ApiError{.kind = kind_of(status),
                    .status = status,
                    .message = clean(message_of(status, body), secrets),
                    .errors = errors_of(body, secrets)};
}

std::string clean(std::string_view text, const std::vector<std::string_view>& secrets) {
    // Redacting again after the control characters are gone stops a secret that was split by
    // one of them from reappearing whole.
    std::string cleaned = redact(std::string(text), secrets);
    cleaned = without_control_characters(cleaned);
    cleaned = redact(std::move(cleaned), secrets);
    // Shortens to the prefix that text::first_characters returns for 1000, counting characters
    // rather than bytes.
    cleaned.resize(text::first_characters(cleaned, max_message_characters).size());
    return cleaned;
}

std::string to_json_text(const ApiError& error) {
    // The ordered JSON value keeps insertion order, which fixes the member order at kind, status,
    // message, errors.
    json::OrderedValue record = json::OrderedValue::object();
    record["kind"] = error.kind;
    // A missing status is written as JSON null.
    record["status"] = error.status.has_value() ? json::OrderedValue(*error.status) : nullptr;
    record["message"] = error.message;
    json::OrderedValue errors = json::OrderedValue::object();
    for (const auto& [name, messages] : error.errors) {
        errors[name] = messages;
    }
    record["errors"] = std::move(errors);
    return json::dump(record);
}

}  // namespace kivo
