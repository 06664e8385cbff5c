/*
 * Checks that the script compiled into the binary matches the generated script file byte for byte,
 * starts with the python3 shebang, and has no '@' left from configure substitution.
 */
#include "worker/worker_script.h"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(WorkerScript, EmbeddedCopyEqualsGeneratedFile) {
    std::ifstream in(KIVO_WORKER_SCRIPT, std::ios::binary);
    ASSERT_TRUE(in) << KIVO_WORKER_SCRIPT;
    // Binary mode with istreambuf_iterator keeps every byte, line endings and whitespace included,
    // so any difference fails the comparison.
    const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(kivo::worker::script(), file);
    EXPECT_TRUE(kivo::worker::script().starts_with("#!/usr/bin/python3\n"));
    EXPECT_EQ(kivo::worker::script().find('@'), std::string_view::npos)
        << "a configure placeholder was left in the script";
}

}  // namespace
