// Start-up marks taken from outside the program under test (the app or the floor). Loaded with
// LD_PRELOAD, it wraps the handler of WebKit's "script-message-with-reply-received" signal,
// webkit_script_message_reply_return_value and the two ways of finishing a private-scheme
// request, and writes to the descriptor named by KIVO_MARKS_FD
//
//   loaded <CLOCK_MONOTONIC ns>        when the program's libraries are loaded (before main)
//   serve:<path> <CLOCK_MONOTONIC ns>  when it answers a request on its private scheme
//   call <CLOCK_MONOTONIC ns>          when the back end receives the page's first script message
//   answer <CLOCK_MONOTONIC ns>        when it hands its first answer back to WebKit
//
// The program is the binary users run; nothing in it knows about this. The variables are removed
// as soon as the library loads, so the web and network processes start without it.

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <webkit2/webkit2.h>

namespace {

int marks_fd = -1;
std::atomic<bool> call_marked{false};
std::atomic<bool> answer_marked{false};
// webkit_uri_scheme_request_finish may finish through the other function, which is wrapped too.
thread_local bool finishing = false;

void mark(const char* name, const char* detail = nullptr) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[256];
    const int length =
        std::snprintf(line, sizeof line, "%s%s%s %lld\n", name, detail != nullptr ? ":" : "",
                      detail != nullptr ? detail : "",
                      static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    if (marks_fd >= 0 && length > 0 && static_cast<size_t>(length) < sizeof line) {
        // A lost mark shows up as a missing figure in the report; nothing to do about it here.
        [[maybe_unused]] ssize_t written = write(marks_fd, line, static_cast<size_t>(length));
    }
}

template <typename Function>
Function next_definition(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using MessageHandler = gboolean (*)(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                    gpointer);

struct Wrapped {
    MessageHandler handler;
    gpointer data;
    GClosureNotify destroy;
};

gboolean on_message(WebKitUserContentManager* manager, JSCValue* message,
                    WebKitScriptMessageReply* reply, gpointer data) {
    if (!call_marked.exchange(true)) {
        mark("call");
    }
    auto* wrapped = static_cast<Wrapped*>(data);
    return wrapped->handler(manager, message, reply, wrapped->data);
}

void forget(gpointer data, GClosure* closure) {
    auto* wrapped = static_cast<Wrapped*>(data);
    if (wrapped->destroy != nullptr) {
        wrapped->destroy(wrapped->data, closure);
    }
    delete wrapped;
}

__attribute__((constructor)) void take_the_descriptor() {
    if (const char* fd = std::getenv("KIVO_MARKS_FD"); fd != nullptr) {
        marks_fd = std::atoi(fd);
    }
    unsetenv("LD_PRELOAD");
    unsetenv("KIVO_MARKS_FD");
    mark("loaded");
}

void mark_served(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    mark("serve", path != nullptr ? path : "");
}

}  // namespace

extern "C" gulong g_signal_connect_data(gpointer instance, const gchar* detailed_signal,
                                        GCallback handler, gpointer data, GClosureNotify destroy,
                                        GConnectFlags flags) {
    using Connect =
        gulong (*)(gpointer, const gchar*, GCallback, gpointer, GClosureNotify, GConnectFlags);
    static const auto connect = next_definition<Connect>("g_signal_connect_data");
    if (std::string_view(detailed_signal).starts_with("script-message-with-reply-received") &&
        (flags & G_CONNECT_SWAPPED) == 0) {
        auto* wrapped = new Wrapped{reinterpret_cast<MessageHandler>(handler), data, destroy};
        return connect(instance, detailed_signal, G_CALLBACK(on_message), wrapped, forget, flags);
    }
    return connect(instance, detailed_signal, handler, data, destroy, flags);
}

extern "C" void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply,
                                                         JSCValue* value) {
    using Return = void (*)(WebKitScriptMessageReply*, JSCValue*);
    static const auto return_value =
        next_definition<Return>("webkit_script_message_reply_return_value");
    return_value(reply, value);
    if (!answer_marked.exchange(true)) {
        mark("answer");
    }
}

extern "C" void webkit_uri_scheme_request_finish_with_response(WebKitURISchemeRequest* request,
                                                               WebKitURISchemeResponse* response) {
    using Finish = void (*)(WebKitURISchemeRequest*, WebKitURISchemeResponse*);
    static const auto finish =
        next_definition<Finish>("webkit_uri_scheme_request_finish_with_response");
    if (!finishing) {
        mark_served(request);
    }
    finish(request, response);
}

extern "C" void webkit_uri_scheme_request_finish(WebKitURISchemeRequest* request,
                                                 GInputStream* stream, gint64 length,
                                                 const gchar* content_type) {
    using Finish = void (*)(WebKitURISchemeRequest*, GInputStream*, gint64, const gchar*);
    static const auto finish = next_definition<Finish>("webkit_uri_scheme_request_finish");
    mark_served(request);
    finishing = true;
    finish(request, stream, length, content_type);
    finishing = false;
}
