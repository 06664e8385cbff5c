// Routes the page's calls to command bodies: decodes arguments, runs each body where its table
// entry says, and answers every call exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/api_error.h"
#include "core/blocking_pool.h"
#include "core/json.h"

namespace kivo::shell {

// A settled call: the JSON text the page's promise resolves (ok) or rejects with.
struct Answer {
    bool ok = false;
    std::string json;

    [[nodiscard]] static Answer success(std::string json_text);
    [[nodiscard]] static Answer success(const json::Value& value);
    [[nodiscard]] static Answer error(const ApiError& error);
    [[nodiscard]] static Answer error_text(std::string_view sentence);

    friend bool operator==(const Answer&, const Answer&) = default;
};

enum class ArgType { text, integer };  // integer: a JSON integer within the signed 64-bit range

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// Decoded arguments, in the order of the command's ArgSpecs.
class Args {
public:
    explicit Args(std::vector<std::variant<std::string, std::int64_t>> values)
        : values_(std::move(values)) {}
    [[nodiscard]] const std::string& text(std::size_t index) const {
        return std::get<std::string>(values_.at(index));
    }
    [[nodiscard]] std::int64_t integer(std::size_t index) const {
        return std::get<std::int64_t>(values_.at(index));
    }

private:
    std::vector<std::variant<std::string, std::int64_t>> values_;
};

enum class Placement { main_thread, blocking_pool };
enum class ErrorShape { api_error, text };

struct Command {
    std::string_view name;
    std::vector<ArgSpec> args;
    Placement placement;
    ErrorShape error_shape;
    // The answer when a blocking body does not complete (it threw, or no thread could run it).
    std::string_view incomplete_sentence;
    std::function<Answer(const Args&)> body;
};

// Receives the call's answer on the main thread. Called exactly once.
using Responder = std::move_only_function<void(Answer)>;
// Runs a function on the main thread (g_main_context_invoke in the app).
using PostToMainThread = std::function<void(std::move_only_function<void()>)>;

[[nodiscard]] std::string not_found_message(std::string_view name);

class Dispatcher {
public:
    Dispatcher(std::vector<Command> table, BlockingPool& pool, PostToMainThread post);

    // False when no command is called `name` (case-sensitive); nothing is answered then.
    // Otherwise the call is answered through `responder`: before this returns for main-thread
    // bodies and bad arguments, later and on the main thread for blocking bodies. `args` is the
    // page's argument object, or null when it sent none. Main thread only.
    bool dispatch(std::string_view name, const json::OrderedValue& args, Responder responder);

private:
    std::vector<Command> table_;
    BlockingPool& pool_;
    PostToMainThread post_;
};

}  // namespace kivo::shell
