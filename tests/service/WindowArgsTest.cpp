// The window's program answers --help and --version itself and hands --service and ctl to the service's.
#include "ServiceProcess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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

namespace {

// The command on a server: the service's program alone in its folder, as the package pairlane installs it.
TEST(CommandProgram, WithoutTheWindowItSaysWhereToGetItAndStillServes) {
    char folder[] = "/tmp/pairlane-command-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string command = std::string(folder) + "/pairlane-service";
    ASSERT_EQ(svctest::RunCommand({"/bin/cp", PAIRLANE_SERVICE_EXE, command}).Status, 0);
    for (const std::vector<std::string>& argv :
         std::vector<std::vector<std::string>>{{command}, {command, "--attach", "/tmp/nobody.sock"}}) {
        SCOPED_TRACE(argv.size());
        auto run = svctest::RunCommand(argv);
        EXPECT_EQ(run.Status, 1);
        EXPECT_NE(run.Err.find("sudo apt-get install pairlane-gui"), std::string::npos) << run.Err;
        EXPECT_NE(run.Err.find("pairlane --service"), std::string::npos) << run.Err;
    }
    EXPECT_EQ(svctest::RunCommand({command, "--version"}).Status, 0);
    EXPECT_EQ(svctest::RunCommand({command, "ctl", "--socket", "/nonexistent/control", "status"}).Status, 1);

    // With the window beside it, the window is started with the same arguments, in the same process.
    const std::string window = std::string(folder) + "/pairlane";
    {
        std::FILE* script = std::fopen(window.c_str(), "w");
        ASSERT_NE(script, nullptr);
        std::fputs("#!/bin/sh\necho \"window $$: $*\"\n", script);
        std::fclose(script);
        ::chmod(window.c_str(), 0755);
    }
    auto started = svctest::RunCommand({command, "--attach", "/tmp/x.sock"});
    EXPECT_EQ(started.Status, 0);
    EXPECT_NE(started.Out.find(": --attach /tmp/x.sock"), std::string::npos) << started.Out;
    svctest::RunCommand({"/bin/rm", "-rf", folder});
}

}  // namespace
