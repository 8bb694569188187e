// The INI fuzz target's property, replayed over its regressions, its seeds and the hostile set.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "FuzzReplay.h"
#include "HostileIni.h"
#include "Scale.h"

namespace rel {
namespace {

namespace fs = std::filesystem;

// Reading, saving and reading again gives the same rules and text; a breach aborts the process.
using testsupport::ReplayFuzzInput;

TEST(IniReplay, FuzzRegressionsAndSeedsKeepTheRoundTrip) {
    int files = 0;
    for (const char* folder : {"regressions", "corpus"})
        files += testsupport::ReplayFuzzFolder(fs::path(PAIRLANE_FUZZ_DIR) / folder);
    EXPECT_GT(files, 0);
    Figure("case15", "INI round trip replayed over %d files of fuzz/regressions and fuzz/corpus: no failure", files);
}

TEST(IniReplay, HostileSettingsFilesKeepTheRoundTrip) {
    const std::vector<std::uint16_t> spare = {6001, 6002, 6003, 6004, 6005, 6006, 6007, 6008};
    int count = 0;
    for (const HostileIni& ini : HostileInis(5101, 5102, spare, !Sanitized)) {
        SCOPED_TRACE(ini.Name);
        ReplayFuzzInput(ini.Text);
        ++count;
    }
    Figure("case15", "INI round trip over the %d hostile App.ini files of case 9: no failure", count);
}

}  // namespace
}  // namespace rel
