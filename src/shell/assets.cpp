/*
 * Serves the page's embedded files from a table that must be sorted by key, because lookup is a
 * binary search. A request path loses its query and fragment, gets a leading slash, and is tried
 * as itself, then with ".html", then with "/index.html", and finally as "/index.html". The first
 * key found is Brotli-decoded into a buffer of its recorded size and returned with a MIME type
 * picked from that key's extension.
 */
#include "shell/assets.h"

#include <algorithm>

#include <brotli/decode.h>

namespace kivo::shell {

namespace {

// Binary search over keys in ascending order; the entry at the lower bound counts only when its
// key is exactly equal, otherwise null.
const AssetEntry* find(std::span<const AssetEntry> table, std::string_view key) {
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    return it != table.end() && it->key == key ? &*it : nullptr;
}

std::optional<std::string> decompress(const AssetEntry& entry) {
    // The output buffer has exactly the recorded size, so a stream needing more room fails to
    // decode.
    std::string out(entry.size, '\0');
    std::size_t decoded_size = entry.size;
    auto result = BrotliDecoderDecompress(
        entry.compressed.size(), reinterpret_cast<const std::uint8_t*>(entry.compressed.data()),
        &decoded_size, reinterpret_cast<std::uint8_t*>(out.data()));
    // A stream that decodes to fewer bytes than recorded is refused too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != entry.size) {
        return std::nullopt;
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view mime_type_for(std::string_view key) {
    struct Type {
        std::string_view extension;
        std::string_view mime;
    };
    // The first matching suffix wins; a key with none of these endings is served as octet-stream.
    static constexpr Type types[] = {
        {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
        {".svg", "image/svg+xml"}, {".png", "image/png"},      {".otf", "application/font-sfnt"},
    };
    for (const auto& type : types) {
        if (ends_with(key, type.extension)) {
            return type.mime;
        }
    }
    return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(std::string_view request_path,
                                       std::span<const AssetEntry> table) {
    // For example, "app?x=1#y" becomes "app", and the key below becomes "/app".
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    std::string key;
    if (!path.starts_with('/')) {
        key.push_back('/');
    }
    key.append(path);
    // For "/app" this tries "/app", "/app.html", "/app/index.html", then "/index.html".
    const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
    for (const auto& candidate : candidates) {
        if (const AssetEntry* entry = find(table, candidate)) {
            auto bytes = decompress(*entry);
            // A corrupt stream ends the request; later candidates are not tried.
            if (!bytes) {
                return std::nullopt;
            }
            return ServedAsset{candidate, std::string(mime_type_for(candidate)), std::move(*bytes)};
        }
    }
    return std::nullopt;
}

}  // namespace kivo::shell
