#include "shell/main_thread.h"

#include <glib.h>

namespace kivo::shell {

void post_to_main_thread(std::move_only_function<void()> job) {
    using Job = std::move_only_function<void()>;
    // Not g_main_context_invoke: it runs the job in place on the calling thread whenever that
    // thread can acquire the context, which a pool thread can once the main loop has stopped.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<Job*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Job(std::move(job)), [](gpointer data) { delete static_cast<Job*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

}  // namespace kivo::shell
