#include "shell/commands.h"

#include "auth/capabilities.h"
#include "shell/open_external.h"

namespace kivo::shell {

std::vector<Command> command_table() {
    return {
        {
            .name = "auth_capabilities",
            .args = {},
            .placement = Placement::main_thread,
            .error_shape = ErrorShape::text,
            .incomplete_sentence = {},
            .body = [](const Args&) { return Answer::success(auth::capabilities_json()); },
        },
        {
            .name = "open_external",
            .args = {{"url", ArgType::text}},
            .placement = Placement::main_thread,
            .error_shape = ErrorShape::text,
            .incomplete_sentence = {},
            .body =
                [](const Args& args) {
                    auto opened = open_external(args.text(0));
                    return opened ? Answer::success(json::Value(nullptr))
                                  : Answer::error_text(opened.error());
                },
        },
    };
}

}  // namespace kivo::shell
