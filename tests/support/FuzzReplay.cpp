/*
 * Feeds stored files one at a time to the fuzz entry point linked into the test program, inside a
 * running GoogleTest case.
 */
#include "FuzzReplay.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace testsupport {

void ReplayFuzzInput(const std::string& bytes) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

int ReplayFuzzFolder(const std::filesystem::path& root) {
    EXPECT_TRUE(std::filesystem::is_directory(root)) << root;
    // EXPECT_TRUE records the failure but carries on, so this return keeps the iterator below from
    // throwing on a missing folder.
    if (!std::filesystem::is_directory(root)) return 0;
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        ReplayFuzzInput(bytes.str());
        ++files;
    }
    return files;
}

}  // namespace testsupport
