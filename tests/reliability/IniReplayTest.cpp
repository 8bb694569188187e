// The INI fuzz target's property, replayed over its regressions, its seeds and the hostile set.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "HostileIni.h"
#include "Scale.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace rel {
namespace {

namespace fs = std::filesystem;

// Reading, saving and reading again gives the same rules and text; a breach aborts the process.
void Replay(const std::string& bytes) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

TEST(IniReplay, FuzzRegressionsAndSeedsKeepTheRoundTrip) {
    int files = 0;
    for (const char* folder : {"regressions", "corpus"}) {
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
    Figure("case15", "INI round trip replayed over %d files of fuzz/regressions and fuzz/corpus: no failure", files);
}

TEST(IniReplay, HostileSettingsFilesKeepTheRoundTrip) {
    const std::vector<std::uint16_t> spare = {6001, 6002, 6003, 6004, 6005, 6006, 6007, 6008};
    int count = 0;
    for (const HostileIni& ini : HostileInis(5101, 5102, spare, !Sanitized)) {
        SCOPED_TRACE(ini.Name);
        Replay(ini.Text);
        ++count;
    }
    Figure("case15", "INI round trip over the %d hostile App.ini files of case 9: no failure", count);
}

}  // namespace
}  // namespace rel
