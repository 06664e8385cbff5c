#include "shell/dispatcher.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

namespace kivo::shell {

Answer Answer::success(std::string json_text) {
    return {true, std::move(json_text)};
}

Answer Answer::success(const json::Value& value) {
    return {true, json::dump(value)};
}

Answer Answer::error(const ApiError& error) {
    return {false, to_json_text(error)};
}

Answer Answer::error_text(std::string_view sentence) {
    return {false, json::dump(json::Value(std::string(sentence)))};
}

std::string not_found_message(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

namespace {

using Decoded = std::variant<std::string, std::int64_t>;

std::optional<Decoded> decode_value(const json::OrderedValue& value, ArgType type) {
    switch (type) {
        case ArgType::text:
            if (value.is_string()) {
                return value.get<std::string>();
            }
            return std::nullopt;
        case ArgType::integer:
            if (value.is_number_unsigned()) {
                auto number = value.get<std::uint64_t>();
                if (number <=
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    return static_cast<std::int64_t>(number);
                }
                return std::nullopt;
            }
            if (value.is_number_integer()) {
                return value.get<std::int64_t>();
            }
            return std::nullopt;
    }
    return std::nullopt;
}

std::string_view expected_phrase(ArgType type) {
    return type == ArgType::text ? "expected a string" : "expected a signed 64-bit integer";
}

// Type faults are reported in the order the page sent the keys; a key that is missing is reported
// only when every key present decoded, the first missing one in the table's order.
std::variant<Args, std::string> decode_args(const Command& command,
                                            const json::OrderedValue& args) {
    std::vector<std::optional<Decoded>> values(command.args.size());
    if (args.is_object()) {
        for (const auto& [key, value] : args.items()) {
            auto spec = std::find_if(command.args.begin(), command.args.end(),
                                     [&](const ArgSpec& s) { return s.key == key; });
            if (spec == command.args.end()) {
                continue;
            }
            auto decoded = decode_value(value, spec->type);
            if (!decoded) {
                return "invalid args `" + key + "` for command `" + std::string(command.name) +
                       "`: " + std::string(expected_phrase(spec->type));
            }
            values[static_cast<std::size_t>(spec - command.args.begin())] = std::move(decoded);
        }
    }
    std::vector<Decoded> ordered;
    ordered.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!values[i]) {
            return "command " + std::string(command.name) + " missing required key " +
                   std::string(command.args[i].key);
        }
        ordered.push_back(std::move(*values[i]));
    }
    return Args(std::move(ordered));
}

Answer incomplete_answer(const Command& command) {
    if (command.error_shape == ErrorShape::api_error) {
        return Answer::error(ApiError::client(std::string(command.incomplete_sentence)));
    }
    return Answer::error_text(command.incomplete_sentence);
}

}  // namespace

Dispatcher::Dispatcher(std::vector<Command> table, BlockingPool& pool, PostToMainThread post)
    : table_(std::move(table)), pool_(pool), post_(std::move(post)) {}

bool Dispatcher::dispatch(std::string_view name, const json::OrderedValue& args,
                          Responder responder) {
    auto command = std::find_if(table_.begin(), table_.end(),
                                [&](const Command& c) { return c.name == name; });
    if (command == table_.end()) {
        return false;
    }
    auto decoded = decode_args(*command, args);
    if (auto* fault = std::get_if<std::string>(&decoded)) {
        responder(Answer::error_text(*fault));
        return true;
    }
    Args& arguments = std::get<Args>(decoded);

    if (command->placement == Placement::main_thread) {
        responder(command->body(arguments));
        return true;
    }

    // The job owns everything it needs: the table outlives every call, but the arguments and
    // the responder belong to this call alone.
    auto shared_responder = std::make_shared<Responder>(std::move(responder));
    bool queued = pool_.submit([command = &*command, arguments = std::move(arguments), post = post_,
                                shared_responder]() mutable {
        Answer answer;
        try {
            answer = command->body(arguments);
        } catch (...) {
            // A body that does not complete is answered with its fixed sentence; the process
            // and later calls carry on.
            answer = incomplete_answer(*command);
        }
        // Moved, not copied: the responder may hold main-thread-only objects, so its last
        // owner must be the closure that runs on the main thread.
        post([responder = std::move(shared_responder), answer = std::move(answer)]() mutable {
            (*responder)(std::move(answer));
        });
    });
    if (!queued) {
        (*shared_responder)(incomplete_answer(*command));
    }
    return true;
}

}  // namespace kivo::shell
