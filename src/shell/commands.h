// The page's commands: one table of names, arguments, placement, failure sentence and body.
#pragma once

#include <vector>

#include "shell/dispatcher.h"

namespace kivo::shell {

[[nodiscard]] std::vector<Command> command_table();

}  // namespace kivo::shell
