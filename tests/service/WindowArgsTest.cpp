// The window's program answers --help and --version itself and hands --service and ctl to the service's.
#include "ServiceProcess.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowProgram, AnswersLikeALinuxProgramAndHandsTheServiceOver) {
    if (::access(PAIRLANE_EXE, X_OK) != 0) GTEST_SKIP() << "the window's program is not built";
    auto version = svctest::RunCommand({PAIRLANE_EXE, "--version"});
    EXPECT_EQ(version.Status, 0);
    EXPECT_EQ(version.Out.rfind("pairlane ", 0), 0u) << version.Out;
    auto help = svctest::RunCommand({PAIRLANE_EXE, "--help"});
    EXPECT_EQ(help.Status, 0);
    EXPECT_NE(help.Out.find("--service"), std::string::npos);
    auto bad = svctest::RunCommand({PAIRLANE_EXE, "--frobnicate"});
    EXPECT_EQ(bad.Status, 2);
    EXPECT_EQ(bad.Err, "pairlane: unknown argument '--frobnicate'; try 'pairlane --help'\n");
    EXPECT_TRUE(bad.Out.empty()) << "no window, no output";

    std::string why = svctest::ServiceProcess::Unusable();
    if (!why.empty()) GTEST_SKIP() << why;
    svctest::ServiceProcess service;
    ASSERT_TRUE(service.Start());
    // Through the window's program, without a display: it must not need one to hand over.
    auto status = svctest::RunCommand({PAIRLANE_EXE, "ctl", "--socket", service.Socket, "--json", "status"},
                                      {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb"});
    EXPECT_EQ(status.Status, 0) << status.Err;
    EXPECT_EQ(control::ParseAnswer(status.Out.substr(0, status.Out.find('\n')))["ok"], true);
}

}  // namespace
