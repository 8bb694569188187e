// The control fuzz target's property, replayed over its regressions and seeds and a few hand-made lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

void Replay(const std::string& bytes) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

TEST(ControlFuzzReplay, RegressionsAndSeedsKeepTheProperty) {
    int files = 0;
    for (const char* folder : {"regressions/control_fuzz", "corpus/control"}) {
        const fs::path root = fs::path(PAIRLANE_FUZZ_DIR) / folder;
        ASSERT_TRUE(fs::is_directory(root)) << root;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            SCOPED_TRACE(entry.path().string());
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            Replay(bytes.str());
            ++files;
        }
    }
    EXPECT_GT(files, 0);
    for (const std::string& line : {std::string(), std::string("\0", 1), std::string(200000, '['),
                                    std::string("{\"id\":") + std::string(100000, '9') + "}",
                                    std::string("{\"request\":\"add\",\"rule\":{\"port1\":1.0e0,\"port2\":-0}}")})
        Replay(line);
}

}  // namespace
