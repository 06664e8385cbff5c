// What the build-time generators share: reading a file whole, and writing bytes as one C++ string
// literal of octal escapes (a brace list of numbers makes the compiler far slower and hungrier).
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

namespace embed {

inline bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

inline void write_literal(std::ostream& out, const std::string& bytes) {
    out << '"';
    std::size_t column = 0;
    for (char byte : bytes) {
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned char>(byte));
        out << escaped;
        if (++column == 40) {
            out << "\"\n    \"";
            column = 0;
        }
    }
    out << '"';
}

}  // namespace embed
