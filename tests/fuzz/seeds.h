// Lets a table test hand its rows to a fuzz target's seed corpus:
//   KIVO_FUZZ_SEEDS=tests/fuzz/corpus build/test/tests/.../some_tests
// writes each row to <dir>/<corpus>/<row number>. Without the variable it does nothing.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kivo::testing {

inline void write_seed(std::string_view corpus, std::size_t row, std::string_view bytes) {
    const char* root = std::getenv("KIVO_FUZZ_SEEDS");
    if (root == nullptr) {
        return;
    }
    std::filesystem::path directory = std::filesystem::path(root) / corpus;
    std::filesystem::create_directories(directory);
    std::ofstream out(directory / ("table-" + std::to_string(row)), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kivo::testing
