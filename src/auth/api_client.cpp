/*
 * Talks HTTPS to the provider through libcurl, which is loaded at run time on the first request.
 * client() loads the library once, creates an easy handle and sets the fixed transport rules.
 * perform then sets the URL, headers and method for each request, and the three callbacks fill a
 * Transfer on the stack with the status, Retry-After, body and the two time limits. decode turns a
 * response into JSON or an ApiError, and authorized_get_at chains the token lookup, a fresh
 * client, the GET and decoding, removing the stored session on a 401.
 */
#include "auth/api_client.h"

#include <dlfcn.h>

#include <array>
#include <mutex>
#include <type_traits>

#include <curl/curl.h>

#include "auth/token_store.h"
#include "core/secret.h"
#include "core/text.h"

namespace kivo::auth {

namespace {

using Clock = std::chrono::steady_clock;

// No provider answer is anywhere near this; a larger body is treated as unreadable rather than
// held in memory.
constexpr std::size_t max_body_bytes = 16 * 1024 * 1024;

// These are the only paths authorized_get_at sends the stored token to; any other path fails
// before the token is read.
constexpr std::array<std::string_view, 3> account_paths = {"/api/user", "/api/v1/vpn/groupbyuserid",
                                                           "/api/v1/auth/native/session"};

// The value of `line` ("Name: value\r\n") when its name is `name` in any ASCII case.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
    // The colon must sit right after the name, so "Retry-After : 1" does not match. Example:
    // "Retry-After:  120\r\n" yields "120". A value of only blanks yields an empty view, because
    // the npos from find_first_not_of is clamped to the size.
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        !text::equals_ignoring_ascii_case(line.substr(0, name.size()), name)) {
        return std::nullopt;
    }
    std::string_view value = line.substr(name.size() + 1);
    constexpr std::string_view blanks = " \t\r\n";
    value.remove_prefix(std::min(value.size(), value.find_first_not_of(blanks)));
    value.remove_suffix(value.size() - (value.find_last_not_of(blanks) + 1));
    return value;
}

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
    Clock::time_point started;
    // Set at the blank line that ends the final header block (status 200 or above). Its presence
    // tells perform that a response arrived, and it switches on_progress from the response limit
    // to the body limit.
    std::optional<Clock::time_point> headers_done;
    long last_status = 0;
    std::optional<std::string> retry_after;
    std::string body;
    bool body_too_large = false;
    std::chrono::milliseconds response_limit;
    std::chrono::milliseconds body_limit;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // Each status line resets retry_after, so a Retry-After sent with an interim 1xx block never
    // survives into the final response.
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 200 OK": an interim 1xx block may come before the final one.
        auto space = line.find(' ');
        // For "HTTP/1.1 200 OK", strtol reads "200 OK" and stops at the space, giving 200; a
        // status line with no space gives 0.
        transfer->last_status =
            space == std::string_view::npos ? 0 : std::strtol(line.data() + space + 1, nullptr, 10);
        transfer->retry_after.reset();
    } else if (auto value = header_value(line, "retry-after"); value && !transfer->retry_after) {
        transfer->retry_after = std::string(*value);
    } else if ((line == "\r\n" || line == "\n") && transfer->last_status >= 200) {
        transfer->headers_done = Clock::now();
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // Returning 0 makes libcurl stop with a write error. The perform result is then not CURLE_OK,
    // so perform drops the partial body but still returns the status.
    if (transfer->body.size() + size * count > max_body_bytes) {
        transfer->body_too_large = true;
        return 0;
    }
    transfer->body.append(data, size * count);
    return size * count;
}

// Two separate limits: waiting for the response, then reading its body.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    auto now = Clock::now();
    // Example with the 25 000 ms defaults: if the headers finish 10 s after the start, the body
    // may run until 25 s after that, 35 s in all. A non-zero return aborts the transfer.
    if (transfer->headers_done) {
        return now - *transfer->headers_done > transfer->body_limit ? 1 : 0;
    }
    return now - transfer->started > transfer->response_limit ? 1 : 0;
}

// libcurl is loaded with the first request, not with the program: with what it depends on
// (OpenSSL's TLS library, GnuTLS, LDAP, RTMP, SSH, Kerberos) it adds about 2.5 MB and, from a cold
// disk, some 50 ms to every start, and a user who has not signed in needs none of it. The package
// depends on it by name; the headers are the ones it was built with.
struct Curl {
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// The loaded library, or null when it cannot be loaded or initialised. Loaded once, never
// unloaded.
const Curl* load_curl() {
    // The static local is initialised only once, even with concurrent callers, and a failed load
    // is remembered: later calls return null without trying again.
    static const Curl* const loaded = []() -> const Curl* {
        void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            return nullptr;
        }
        auto find = [library](auto& function, const char* name) {
            function =
                reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
            return function != nullptr;
        };
        static Curl curl;
        decltype(&curl_global_init) global_init = nullptr;
        // The && chain stops at the first missing symbol; curl_global_init runs only once every
        // symbol has been found.
        const bool found = find(global_init, "curl_global_init") &&
                           find(curl.easy_init, "curl_easy_init") &&
                           find(curl.easy_setopt, "curl_easy_setopt") &&
                           find(curl.easy_perform, "curl_easy_perform") &&
                           find(curl.easy_getinfo, "curl_easy_getinfo") &&
                           find(curl.easy_cleanup, "curl_easy_cleanup") &&
                           find(curl.slist_append, "curl_slist_append") &&
                           find(curl.slist_free_all, "curl_slist_free_all");
        if (!found || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            return nullptr;
        }
        return &curl;
    }();
    return loaded;
}

struct SlistDeleter {
    const Curl* lib;
    void operator()(curl_slist* list) const { lib->slist_free_all(list); }
};

}  // namespace

// Owns the easy handle. client() sets lib before curl, so whenever curl is set, the destructor can
// clean it up through lib.
struct HttpClient::Handle {
    const Curl* lib = nullptr;
    CURL* curl = nullptr;
    ~Handle() {
        if (curl != nullptr) {
            lib->easy_cleanup(curl);
        }
    }
};

HttpClient::HttpClient(ApiConfig config, std::unique_ptr<Handle> handle)
    : config_(std::move(config)), handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

ApiResult<HttpClient> client(const ApiConfig& config) {
    const Curl* lib = load_curl();
    auto failed = [] {
        return std::unexpected(ApiError::client("Could not prepare the API connection."));
    };
    if (lib == nullptr) {
        return failed();
    }
    auto handle = std::make_unique<HttpClient::Handle>();
    handle->lib = lib;
    handle->curl = lib->easy_init();
    if (handle->curl == nullptr) {
        return failed();
    }
    CURL* curl = handle->curl;
    const std::string agent(user_agent);
    // Every option must be accepted. With https as the only protocol and no followed redirects, a
    // 3xx comes back as its own status. NOSIGNAL keeps libcurl from using signals for its
    // timeouts, and NOPROGRESS 0 is what makes libcurl call on_progress at all. With the defaults,
    // the backstop is 25 000 + 25 000 + 2 000 = 52 000 ms.
    bool ok = lib->easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
              lib->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              lib->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              lib->easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              lib->easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              lib->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              lib->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                               static_cast<long>(config.response_limit.count())) == CURLE_OK &&
              // A backstop only; the two limits are enforced in on_progress.
              lib->easy_setopt(
                  curl, CURLOPT_TIMEOUT_MS,
                  static_cast<long>((config.response_limit + config.body_limit).count() + 2000)) ==
                  CURLE_OK &&
              lib->easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
              lib->easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
              lib->easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
              lib->easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    if (ok && config.ca_file) {
        ok = lib->easy_setopt(curl, CURLOPT_CAINFO, config.ca_file->c_str()) == CURLE_OK;
    }
    if (!ok) {
        return failed();
    }
    return HttpClient(config, std::move(handle));
}

std::optional<HttpResponse> HttpClient::get(std::string_view path, std::string_view bearer) {
    return perform(path, nullptr, bearer);
}

std::optional<HttpResponse> HttpClient::post(std::string_view path,
                                             const std::optional<std::string>& json_body,
                                             std::string_view bearer) {
    return perform(path, &json_body, bearer);
}

// The same easy handle can serve several calls, so the URL, headers, callback data and method are
// set again on each one.
std::optional<HttpResponse> HttpClient::perform(std::string_view path,
                                                const std::optional<std::string>* body,
                                                std::string_view bearer) {
    const Curl* lib = handle_->lib;
    CURL* curl = handle_->curl;
    const std::string url = config_.origin + std::string(path);
    std::unique_ptr<curl_slist, SlistDeleter> headers(nullptr, SlistDeleter{lib});
    // curl_slist_append returns the list head, or null with the old list left as it was. The old
    // pointer is released before the reset because it is part of the grown list and must not be
    // freed on its own.
    auto add_header = [&](const std::string& header) {
        curl_slist* grown = lib->slist_append(headers.get(), header.c_str());
        if (grown != nullptr) {
            (void)headers.release();
            headers.reset(grown);
        }
        return grown != nullptr;
    };
    bool ok = add_header("Accept: application/json");
    if (!bearer.empty()) {
        ok = ok && add_header("Authorization: Bearer " + std::string(bearer));
    }
    if (body != nullptr) {
        // A POST without a body says nothing about a type; libcurl would claim a form otherwise.
        ok = ok &&
             add_header(body->has_value() ? "Content-Type: application/json" : "Content-Type:");
    }
    if (!ok) {
        return std::nullopt;
    }

    // The callbacks write into this stack object through a pointer, so it must stay alive until
    // easy_perform returns.
    Transfer transfer{Clock::now(),      {}, 0, {}, {}, false, config_.response_limit,
                      config_.body_limit};
    lib->easy_setopt(curl, CURLOPT_URL, url.c_str());
    lib->easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    lib->easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    lib->easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    lib->easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    if (body == nullptr) {
        lib->easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        // Sent straight from the caller's text, which outlives the transfer, so libcurl makes no
        // copy of a password that nobody would wipe.
        const std::size_t size = body->has_value() ? (*body)->size() : 0;
        lib->easy_setopt(curl, CURLOPT_POST, 1L);
        lib->easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        lib->easy_setopt(curl, CURLOPT_POSTFIELDS, body->has_value() ? (*body)->c_str() : "");
    }

    CURLcode result = lib->easy_perform(curl);
    // The header list holds the bearer token: drop it before anything else happens.
    lib->easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    headers.reset();

    // Without a final header block nothing usable arrived, whatever the result code. A transfer
    // cut short during its body still returns its status below.
    if (!transfer.headers_done) {
        return std::nullopt;
    }
    long status = 0;
    lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 100 || status > 999) {
        return std::nullopt;
    }
    HttpResponse response{static_cast<std::uint16_t>(status), std::nullopt,
                          std::move(transfer.retry_after)};
    // Example: a 200 whose body stalls past body_limit returns status 200 with no body, which
    // decode then reports as invalid JSON.
    if (result == CURLE_OK && !transfer.body_too_large) {
        response.body = std::move(transfer.body);
    }
    return response;
}

// The body is parsed whatever the status, so an error response's JSON can feed failure(). When
// there is no body or it does not parse, failure() gets a null value.
ApiResult<json::Value> decode(const HttpResponse& response, std::string_view secret) {
    std::optional<json::Value> parsed;
    if (response.body) {
        parsed = json::parse(*response.body);
    }
    if (response.status >= 200 && response.status <= 299) {
        if (!parsed) {
            return std::unexpected(ApiError::client("The server did not return valid JSON."));
        }
        return std::move(*parsed);
    }
    return std::unexpected(failure(response.status, parsed ? *parsed : json::Value(), {secret}));
}

ApiResult<json::Value> authorized_get_at(const ApiConfig& config, TokenStore& store,
                                         std::string_view path) {
    if (std::find(account_paths.begin(), account_paths.end(), path) == account_paths.end()) {
        return std::unexpected(ApiError::client("Unsupported account endpoint."));
    }
    auto token = stored_token(store);
    if (!token) {
        return std::unexpected(token.error());
    }
    // Each call gets a new client: its handle, and any connection with it, is released when this
    // function returns.
    auto http = client(config);
    if (!http) {
        return std::unexpected(http.error());
    }
    auto response = http->get(path, *token);
    if (!response) {
        return std::unexpected(ApiError::client(std::string(not_reachable_message)));
    }
    auto decoded = decode(*response, *token);
    // The locations text carries the account's VPN credentials.
    if (response->body) {
        wipe(*response->body);
    }
    // On a 401 the session is removed here, so callers such as restore can treat the user as
    // signed out. A failed removal is appended to the error message rather than replacing it.
    if (!decoded && decoded.error().status == 401) {
        if (auto removed = store.remove(); !removed) {
            decoded.error().message += " " + removed.error();
        }
    }
    return decoded;
}

}  // namespace kivo::auth
