#include "shell/app.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "core/blocking_pool.h"
#include "core/random.h"
#include "kivo/build_config.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/commands.h"
#include "shell/dispatcher.h"
#include "shell/main_thread.h"

namespace kivo::shell {

namespace {

// The page's storage is keyed by this origin: renaming the scheme would lose every user's
// language and protocol choices.
constexpr const char* scheme_name = "kivo";
constexpr std::string_view page_origin = "kivo://localhost/";
constexpr const char* start_uri = "kivo://localhost/index.html";

constexpr int window_width = 720;
constexpr int window_height = 960;
constexpr int window_min_width = 540;
constexpr int window_min_height = 720;

constexpr int start_failure_status = 101;

struct Context {
    std::string bridge_key;
    bool automation = false;
};

// Everything the window needs for the life of the process. Never destroyed: the process ends
// with _exit once the window closes (see run()).
struct Shell {
    explicit Shell(Context c)
        : context(std::move(c)), dispatcher(command_table(), pool, post_to_main_thread) {}

    Context context;
    BlockingPool pool;
    Dispatcher dispatcher;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

bool automation_requested(int argc, char** argv) {
#ifdef KIVO_AUTOMATION
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) {
            return true;
        }
    }
#else
    (void)argc;
    (void)argv;
#endif
    return false;
}

std::expected<Context, std::string> build_context(bool automation) {
    auto page = serve_asset("/index.html");
    if (!page || page->key != "/index.html") {
        return std::unexpected("the page is missing from the asset table");
    }
    std::uint8_t key[32];
    random_bytes(key);
    return Context{base64_encode(key, Base64Alphabet::url_safe, Base64Padding::without),
                   automation};
}

// The context is built on a thread of its own with a generous stack, as the shell's start-up
// has always done; the starting thread waits for it.
std::expected<Context, std::string> build_context_on_large_stack(bool automation, bool& started) {
    struct Job {
        bool automation;
        std::expected<Context, std::string> result = std::unexpected(std::string());
    } job{automation};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
    pthread_t thread;
    int error = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            auto* j = static_cast<Job*>(data);
            j->result = build_context(j->automation);
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    started = error == 0;
    if (!started) {
        return std::unexpected(std::string());
    }
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

// --- private scheme ----------------------------------------------------------------------------

void answer_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = serve_asset(path != nullptr ? path : "/");
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Asset not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::string(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    // fetch() reads the type from the headers, not from the response's content type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", asset->mime_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// --- bridge ------------------------------------------------------------------------------------

// A page call waiting for its answer. Main thread only, like every WebKit and JSC object.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }

    void answer(const Answer& answer) {
        std::string text = envelope(answer);
        JSCValue* value = jsc_value_new_string(context_, text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) noexcept {
    auto* shell = static_cast<Shell*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    std::string text;
    if (jsc_value_is_string(message)) {
        char* raw = jsc_value_to_string(message);
        text = raw;
        g_free(raw);
    }
    auto call = read_call(text, shell->context.bridge_key);
    if (!call) {
        pending->answer(Answer::error_text(call.error()));
        return TRUE;
    }
    bool handled = shell->dispatcher.dispatch(
        call->command, call->args, [pending](Answer answer) { pending->answer(answer); });
    if (!handled) {
        pending->answer(Answer::error_text(not_found_message(call->command)));
    }
    return TRUE;
}

// --- web view ----------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    // The page never leaves its own origin: every link opens in the browser through
    // open_external, and the bridge must never be reachable from foreign content.
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
        std::string_view(uri).starts_with(page_origin)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

GdkPixbuf* decode_png(std::string_view bytes) {
    // A loader told the type skips content sniffing and the MIME database it needs.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) {
        return nullptr;
    }
    const bool written = gdk_pixbuf_loader_write(
        loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    // A loader must be closed exactly once, also after a failed write.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf != nullptr) {
        g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    return pixbuf;
}

// The installed program's icon is looked up in the icon theme under the application identifier,
// so a user's icon theme that draws its own version of it is honoured in window switchers as in
// the launcher. A build run from its tree has no installed icon and shows the page's brand icon.
void set_window_icon(GtkWindow* window, const std::string& app_id) {
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), app_id.c_str())) {
        gtk_window_set_icon_name(window, app_id.c_str());
        return;
    }
    auto brand = serve_asset("/assets/icon.png");
    if (!brand || brand->key != "/assets/icon.png") {
        return;
    }
    if (GdkPixbuf* icon = decode_png(brand->bytes); icon != nullptr) {
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }
}

#ifdef KIVO_AUTOMATION
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "vpn-kivo");
    webkit_application_info_set_version(info, build::version_major, build::version_minor,
                                        build::version_patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}
#endif

std::expected<void, std::string> start_shell(int& argc, char**& argv, Shell& shell) {
    // The window's class (X11) and application id (Wayland) come from the program name: naming it
    // after the application identifier groups the window with its desktop entry. GTK capitalises
    // the class while it starts, so the class is set again afterwards.
    const std::string app_id(build::application_id);
    g_set_prgname(app_id.c_str());
    if (!gtk_init_check(&argc, &argv)) {
        return std::unexpected("cannot open the display");
    }
    gdk_set_program_class(app_id.c_str());

    std::string data_dir = std::string(g_get_user_data_dir()) + "/" + app_id;
    std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + app_id;
    WebKitWebsiteDataManager* data_manager =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    // One page from memory: no need for a browser's caches.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web_context, scheme_name, answer_scheme_request, nullptr,
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(web_context), scheme_name);

    const bool automation = shell.context.automation;
#ifdef KIVO_AUTOMATION
    if (automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started),
                         &shell);
    }
#endif

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string handler_name(bridge_handler_name);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, handler_name.c_str(), nullptr)) {
        return std::unexpected("the page bridge could not be registered");
    }
    g_signal_connect(content, ("script-message-with-reply-received::" + handler_name).c_str(),
                     G_CALLBACK(on_script_message), &shell);
    const std::string allowed_origin = std::string(page_origin) + "*";
    const char* allow_list[] = {allowed_origin.c_str(), nullptr};
    const std::string script = bridge_script(shell.context.bridge_key);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    // One light page needs no compositing: without it the web process is about 60 MB smaller and
    // idle redraws cost a fraction of the CPU. WebDriver's screenshots need it, so automation
    // keeps it.
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", automation, "javascript-can-open-windows-automatically", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, "hardware-acceleration-policy",
        automation ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
        nullptr);
    shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, "settings", settings,
                                              "is-controlled-by-automation", automation, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web_context);
    g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    // The load starts the web and network processes; the window is built while they start.
    webkit_web_view_load_uri(shell.view, start_uri);

    shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(shell.window);
    gtk_widget_set_name(shell.window, "main");
    gtk_window_set_role(window, "main");
    gtk_window_set_title(window, std::string(build::window_title).c_str());
    gtk_window_set_default_size(window, window_width, window_height);
    GdkGeometry hints{};
    hints.min_width = window_min_width;
    hints.min_height = window_min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    set_window_icon(window, app_id);
    gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
    g_signal_connect(shell.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
#ifdef KIVO_AUTOMATION
    if (automation) {
        // WebDriver ends its session by closing the view; the page itself never closes the app.
        g_signal_connect_swapped(shell.view, "close", G_CALLBACK(gtk_widget_destroy), shell.window);
    }
#endif

    gtk_widget_show_all(shell.window);
    gtk_widget_grab_focus(GTK_WIDGET(shell.view));
    gtk_window_present(window);
    return {};
}

}  // namespace

int run(int argc, char** argv) {
    // A child that dies with our end of its pipe open must give a write error, not kill the app.
    std::signal(SIGPIPE, SIG_IGN);
    bool started = false;
    auto context = build_context_on_large_stack(automation_requested(argc, argv), started);
    if (!started) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        return start_failure_status;
    }
    if (!context) {
        std::fprintf(stderr, "the generated context failed during creation: %s\n",
                     context.error().c_str());
        return start_failure_status;
    }

    auto* shell = new Shell(std::move(*context));
    if (auto shown = start_shell(argc, argv, *shell); !shown) {
        std::fprintf(stderr, "error while running VPN Kivo: %s\n", shown.error().c_str());
        return start_failure_status;
    }
    gtk_main();

    // Nothing of ours runs at exit: command bodies may still be running on pool threads, and a
    // live VPN session is torn down by its worker and watchdog once they see this process gone.
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace kivo::shell
