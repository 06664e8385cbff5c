#include "shell/open_external.h"

#include <spawn.h>
#include <sys/types.h>

#include <cstring>
#include <string>

#include <glib.h>

#include "core/child_signals.h"
#include "core/text.h"
#include "kivo/build_config.h"

extern char** environ;

namespace kivo::shell {

namespace {

// Whether a mailto query ("subject=…&body=…") names more recipients.
bool adds_recipients(std::string_view query) {
    while (!query.empty()) {
        std::size_t end = query.find('&');
        std::string_view field = query.substr(0, end);
        // Header names as the mail program reads them: percent-escapes decoded, any ASCII case.
        const std::string name = text::percent_decode(field.substr(0, field.find('=')), false);
        if (text::equals_ignoring_ascii_case(name, "to") ||
            text::equals_ignoring_ascii_case(name, "cc") ||
            text::equals_ignoring_ascii_case(name, "bcc")) {
            return true;
        }
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    }
    return false;
}

}  // namespace

bool is_allowed_external(std::string_view url) {
    const std::string web_prefix = std::string(build::web_origin) + "/";
    const std::string mail_prefix = "mailto:" + std::string(build::support_email);
    if (url.starts_with(web_prefix)) {
        return true;
    }
    if (!url.starts_with(mail_prefix)) {
        return false;
    }
    // The address must end where the support address ends ("mailto:support@host.evil.example" or
    // "mailto:support@host,someone@else" would write to someone else), and the query may not add
    // anyone either.
    std::string_view rest = url.substr(mail_prefix.size());
    return rest.empty() || (rest.front() == '?' && !adds_recipients(rest.substr(1)));
}

std::expected<void, std::string> open_external(std::string_view url) {
    if (!is_allowed_external(url)) {
        return std::unexpected("Diese externe Adresse ist nicht erlaubt.");
    }
    std::string program = "xdg-open";
    std::string argument(url);
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    give_child_default_signals(attributes);
    // The child inherits our environment and standard streams, nothing else: libraries here open
    // descriptors without close-on-exec (libcurl's sockets), and a browser started by xdg-open
    // would otherwise keep them open.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (error == 0) {
        error = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        return std::unexpected("Link konnte nicht ge\u00f6ffnet werden: " +
                               std::string(std::strerror(error)));
    }
    g_child_watch_add(
        pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
    return {};
}

}  // namespace kivo::shell
