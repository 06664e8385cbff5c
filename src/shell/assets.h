// The page's files, compiled into the program and Brotli-compressed at build time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivo::shell {

struct AssetEntry {
    std::string_view key;         // "/index.html", "/assets/providers/google.svg", …
    std::string_view compressed;  // Brotli stream
    std::size_t size;             // decompressed size
};

// The generated table, sorted by key.
extern const std::span<const AssetEntry> asset_table;

struct ServedAsset {
    std::string key;  // the asset actually served, after the fall-backs
    std::string mime_type;
    std::string bytes;
};

// Answers a request path on the private scheme (query and fragment already removed or not).
// Unknown paths fall back to "<key>.html", "<key>/index.html" and finally "/index.html", so
// nothing is missing only when the table lacks the page itself or a stored stream is corrupt.
[[nodiscard]] std::optional<ServedAsset> serve_asset(
    std::string_view request_path, std::span<const AssetEntry> table = asset_table);

[[nodiscard]] std::string_view mime_type_for(std::string_view key);

}  // namespace kivo::shell
