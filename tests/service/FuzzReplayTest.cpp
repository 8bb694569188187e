// The control fuzz target's property, replayed over its regressions and seeds and a few hand-made lines.
#include <gtest/gtest.h>

#include <string>

#include "FuzzReplay.h"

namespace {

TEST(ControlFuzzReplay, RegressionsAndSeedsKeepTheProperty) {
    int files = 0;
    for (const char* folder : {"regressions/control_fuzz", "corpus/control"})
        files += testsupport::ReplayFuzzFolder(std::filesystem::path(PAIRLANE_FUZZ_DIR) / folder);
    EXPECT_GT(files, 0);
    for (const std::string& line : {std::string(), std::string("\0", 1), std::string(200000, '['),
                                    std::string("{\"id\":") + std::string(100000, '9') + "}",
                                    std::string("{\"request\":\"add\",\"rule\":{\"port1\":1.0e0,\"port2\":-0}}")})
        testsupport::ReplayFuzzInput(line);
}

}  // namespace
