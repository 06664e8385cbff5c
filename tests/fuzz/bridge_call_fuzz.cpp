// Arbitrary bytes as a message posted to the page bridge, decoded against the real command table
// whose bodies are replaced: a call is read, its arguments decoded and exactly one answer written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/blocking_pool.h"
#include "shell/bridge.h"
#include "shell/commands.h"
#include "shell/dispatcher.h"

namespace {

constexpr std::string_view key = "k3y-_0123456789abcdefghijklmnopqrstuvwxyzAB";

std::vector<kivo::shell::Command> inert_table() {
    auto table = kivo::shell::command_table();
    for (auto& command : table) {
        command.placement = kivo::shell::Placement::main_thread;
        command.body = [](const kivo::shell::Args&) {
            return kivo::shell::Answer::success(kivo::json::Value(nullptr));
        };
    }
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kivo::shell;
    static kivo::BlockingPool pool;
    static Dispatcher dispatcher(inert_table(), pool, [](auto job) { job(); });
    auto call = read_call(std::string_view(reinterpret_cast<const char*>(data), size), key);
    if (!call) {
        return 0;
    }
    int answers = 0;
    const bool known = dispatcher.dispatch(call->command, call->args, [&](Answer answer) {
        ++answers;
        (void)envelope(answer);
    });
    if (known ? answers != 1 : answers != 0) {
        std::abort();
    }
    return 0;
}
