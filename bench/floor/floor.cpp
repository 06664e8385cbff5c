// The floor: the smallest GTK 3 + WebKitGTK 4.1 program that does what VPN Kivo's shell does
// before any of its own work. One window, one web view with the shell's settings (no
// compositing, the document-viewer cache model, persistent website data in the user's
// directories), one page from a private scheme, and one script message answered with a reply.
// It shows what WebKitGTK itself costs on this machine; the app's start-up and memory are
// measured against it. A reference for benchmarks, never installed.

#include <string_view>

#include <webkit2/webkit2.h>

namespace {

// Enough content that a frame with the page on it is told apart from an empty window: a
// gradient and text. The script asks once and shows the answer, like the app's first call.
constexpr std::string_view page = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Floor</title>
<style>
body { margin: 0; height: 100vh; font: 16px sans-serif; color: #1d1d3a;
       background: linear-gradient(135deg, #f6f0ff, #7a5cff); }
main { padding: 48px; }
</style></head>
<body><main><h1>WebKitGTK floor</h1><p id="answer">Waiting for the answer…</p></main>
<script>
window.webkit.messageHandlers.floor.postMessage("status").then((answer) => {
  document.getElementById("answer").textContent = answer;
});
</script></body></html>
)";

void answer_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream =
        g_memory_input_stream_new_from_data(page.data(), static_cast<gssize>(page.size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.size()),
                                     "text/html");
    g_object_unref(stream);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), "signed out");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        g_printerr("floor: cannot open the display\n");
        return 1;
    }
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), "kivo-floor", nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), "kivo-floor", nullptr);
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, "floor", answer_scheme_request, nullptr,
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), "floor");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::floor",
                     G_CALLBACK(on_script_message), nullptr);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Kivo floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 720, 960);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
