#include "shell/open_external.h"

#include <spawn.h>
#include <sys/types.h>

#include <cstring>

#include <glib.h>

#include "kivo/build_config.h"

extern char** environ;

namespace kivo::shell {

bool is_allowed_external(std::string_view url) {
    const std::string web_prefix = std::string(build::web_origin) + "/";
    const std::string mail_prefix = "mailto:" + std::string(build::support_email);
    if (url.starts_with(web_prefix)) {
        return true;
    }
    // The address must end where the support address ends: "mailto:support@host.evil.example" or
    // "mailto:support@host,someone@else" would write to someone else.
    return url.starts_with(mail_prefix) &&
           (url.size() == mail_prefix.size() || url[mail_prefix.size()] == '?');
}

std::expected<void, std::string> open_external(std::string_view url) {
    if (!is_allowed_external(url)) {
        return std::unexpected("Diese externe Adresse ist nicht erlaubt.");
    }
    std::string program = "xdg-open";
    std::string argument(url);
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    // The child inherits our environment and standard streams; every other descriptor we own is
    // close-on-exec.
    int error = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (error != 0) {
        return std::unexpected("Link konnte nicht ge\u00f6ffnet werden: " +
                               std::string(std::strerror(error)));
    }
    g_child_watch_add(
        pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
    return {};
}

}  // namespace kivo::shell
