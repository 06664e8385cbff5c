/*
 * Tests serve_asset against the compiled table and against small hand-built tables of
 * Brotli-compressed entries. A path loses any query and fragment and gains a leading slash before
 * lookup. If no exact match exists, the lookup tries a .html file, then a folder index, and
 * finally /index.html. The served entry is decompressed and must match its recorded length, and
 * mime_type_for chooses the type from the key's extension.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <brotli/encode.h>

namespace kivo::shell {
namespace {

TEST(Assets, ServesTheCompiledTableWithFallBacksAndTypes) {
    struct Case {
        std::string_view path;
        std::string_view served;
        std::string_view mime;
    };
    // Lookup is case sensitive, and every unknown path, including a flag that is not compiled in,
    // falls back to the page, so each row is served something.
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/no/such/file.js", "/index.html", "text/html"},
        {"/nl.svg", "/index.html", "text/html"},  // no flag: the page, which is no image
        {"/de.svg", "/de.svg", "image/svg+xml"},
        {"de.svg", "/de.svg", "image/svg+xml"},
        {"/de.svg?size=2#top", "/de.svg", "image/svg+xml"},
        {"/DE.svg", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto asset = serve_asset(c.path);
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->key, c.served);
        EXPECT_EQ(asset->mime_type, c.mime);
    }
    // These checks show that bytes holds the decompressed content rather than the stored stream.
    EXPECT_TRUE(serve_asset("/de.svg")->bytes.starts_with("<svg"));
    EXPECT_NE(serve_asset("/")->bytes.find("<html"), std::string::npos);
}

// Each code must be served under its own key, not through the fall-back to the page, which the key
// comparison would catch.
TEST(Assets, EveryFlagTheLocationsUseIsCompiledIn) {
    for (std::string_view code :
         {"at", "au", "bg", "br", "cn", "de", "es", "eu", "fr", "gb", "il",
          "in", "it", "jp", "kr", "pl", "ru", "sg", "tr", "un", "us", "za"}) {
        const std::string key = "/" + std::string(code) + ".svg";
        auto asset = serve_asset(key);
        ASSERT_TRUE(asset) << key;
        EXPECT_EQ(asset->key, key);
    }
}

TEST(Assets, MimeTypes) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/index.html", "text/html"},      {"/desktop.js", "text/javascript"},
        {"/desktop.css", "text/css"},      {"/de.svg", "image/svg+xml"},
        {"/assets/icon.png", "image/png"}, {"/Montserrat-Light.otf", "application/font-sfnt"},
    };
    for (const auto& [key, mime] : cases) {
        EXPECT_EQ(mime_type_for(key), mime) << key;
    }
}

// The buffer is sized by BrotliEncoderMaxCompressedSize plus slack. BrotliEncoderCompress
// overwrites size with the number of bytes written, so the resize trims the buffer to the stream.
std::string compress(std::string_view raw) {
    std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                      reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

TEST(Assets, FallsBackToHtmlThenFolderIndexThenThePage) {
    const std::string about = compress("about"), docs = compress("docs"), page = compress("page");
    // Each entry holds its key, its compressed stream and the decompressed length the served bytes
    // must have.
    const AssetEntry table[] = {
        {"/about.html", about, 5},
        {"/docs/index.html", docs, 4},
        {"/index.html", page, 4},
    };
    struct Case {
        std::string_view path, served, bytes;
    };
    // "/docs" finds the folder index, but "/docs/" with a trailing slash does not and falls
    // through to the page.
    for (const auto& c :
         {Case{"/about", "/about.html", "about"}, Case{"/docs", "/docs/index.html", "docs"},
          Case{"/docs/", "/index.html", "page"}, Case{"/else", "/index.html", "page"}}) {
        auto asset = serve_asset(c.path, table);
        ASSERT_TRUE(asset) << c.path;
        EXPECT_EQ(asset->key, c.served);
        EXPECT_EQ(asset->bytes, c.bytes);
    }
}

TEST(Assets, ACorruptStreamOrAMissingPageServesNothing) {
    const std::string page = compress("page");
    // The stream decodes to 4 bytes while the entry claims 5, so the mismatch serves nothing. The
    // next table holds no Brotli stream, and the empty table has no page to fall back to.
    const AssetEntry wrong_size[] = {{"/index.html", page, 5}};
    EXPECT_FALSE(serve_asset("/", wrong_size));
    const AssetEntry corrupt[] = {{"/index.html", "not brotli", 4}};
    EXPECT_FALSE(serve_asset("/", corrupt));
    EXPECT_FALSE(serve_asset("/", std::span<const AssetEntry>()));
}

}  // namespace
}  // namespace kivo::shell
