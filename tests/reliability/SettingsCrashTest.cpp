// Saving the rules under hostile conditions: killed at random moments, and with the disk full.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Files.h"
#include "Exception.h"
#include "Folders.h"
#include "RuleIni.h"
#include "Rules.h"
#include "Scale.h"
#include "Settings.h"
#include "TMemIniFile.h"

namespace rel {
namespace {

namespace fs = std::filesystem;

constexpr int StoredRules = 60;

// Rule i of version v. Hosts change length with v, so a file cut short cannot pass for a whole one.
RuleRecord RecordOf(int v, int i) {
    RuleRecord r;
    r.Port1 = 1000 + (v * 7 + i) % 60000;
    r.Port2 = 2000 + (v * 11 + i) % 60000;
    if (i % 3 != 0) {
        std::u16string host = u"host-" + std::u16string(static_cast<std::size_t>((v * 13 + i) % 40), u'x');
        r.Host2 = MString(host);
    }
    r.Color = static_cast<TColor>(v);
    r.AsHex = (v + i) % 2 == 1;
    return r;
}

// The file the program writes for version v over a file of the same shape.
std::string TextOf(int v, int rules) {
    TMemIniFile ini(u"", "");
    WriteRuleCount(ini, rules);
    for (int i = 0; i < rules; ++i) WriteRuleRecord(ini, i, RecordOf(v, i));
    return ini.GetText();
}

void SetRules(int v) {
    for (int i = 0; i < Rules.Count(); ++i) {
        RuleData* rule = Rules.At(i);
        rule->Assign(RecordOf(v, i));
    }
}

// A settings folder of its own: the shared root points into it, with its "Pairlane" folder in place.
class SettingsFolderCase : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pairlane-rel-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        Root = pattern;
        fs::create_directories(Root / "Pairlane");
        Ini = Root / "Pairlane" / "App.ini";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(Root, ignored);
    }
    // Runs body in a child process with the settings loaded from this folder; body's result is the exit code.
    pid_t Spawn(int reportFd, const std::function<int(int)>& body) {
        pid_t pid = ::fork();
        if (pid != 0) return pid;
        int code = 70;
        try {
            SetCommonAppDataRoot(MString::FromUtf8(Root.string()));
            LoadSettings();
            code = body(reportFd);
        } catch (...) {
            code = 71;
        }
        ::_exit(code);
    }

    fs::path Root, Ini;
};

// Case 10: kill -9 at random moments while the rules are saved again and again.

TEST_F(SettingsFolderCase, SavesKilledAtRandomMomentsLeaveTheOldOrTheNewFileWhole) {
    const int wantedSaves = Scaled(200, 60);
    {
        std::ofstream out(Ini, std::ios::binary);
        out << TextOf(0, StoredRules);
    }
    std::mt19937 random(1234);
    int kills = 0, saves = 0, version = 0, round = 0;
    std::vector<int> seen;
    while ((saves < wantedSaves || kills < 50) && round < 2000) {
        ++round;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const int first = version + 1;
        pid_t pid = Spawn(fds[1], [first](int report) {
            if (Rules.Count() != StoredRules) return 3;
            for (int v = first;; ++v) {
                SetRules(v);
                SaveSettings();
                if (::write(report, &v, sizeof v) != sizeof v) return 4;
            }
        });
        ::close(fds[1]);
        ASSERT_GT(pid, 0);
        // Let it save a few times, or not at all, then kill it somewhere in the middle of a save.
        const int wait = static_cast<int>(random() % 3);
        int last = version;
        for (int i = 0; i < wait; ++i) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            int v = 0;
            if (::read(fds[0], &v, sizeof v) != sizeof v) break;
            last = v;
        }
        ::usleep(static_cast<useconds_t>(random() % 4000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        int v = 0;
        while (::read(fds[0], &v, sizeof v) == sizeof v) last = v;
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended by itself with " << WEXITSTATUS(status);
        ++kills;
        saves += last - version;

        // The file is one whole version: the last one reported, or the one whose save was under way.
        const std::string text = testsupport::ReadWholeFile(Ini);
        TMemIniFile read(u"", text);
        const int found = read.ReadInteger(u"Rule0", u"Color", -1);
        ASSERT_TRUE(found == last || found == last + 1) << "round " << round << ": version " << found
                                                        << " after reports up to " << last;
        ASSERT_EQ(text, TextOf(found, StoredRules)) << "round " << round << ": the file is not whole";
        saves += found - last;
        version = found;
    }
    EXPECT_GE(saves, wantedSaves);
    Figure("case10", "%d saves, %d kill -9 at random moments: App.ini was always one whole version", saves, kills);
}

// Case 10: a save on a full disk (a file size limit makes the write fail) is reported; the next one works.

TEST_F(SettingsFolderCase, SaveOnFullDiskIsReportedAndTheNextSaveSucceeds) {
    const std::string old = TextOf(3, 1);
    {
        std::ofstream out(Ini, std::ios::binary);
        out << old;
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const fs::path ini = Ini;
    pid_t pid = Spawn(fds[1], [&ini, &old](int report) {
        auto say = [report](const std::string& text) {
            std::string line = text + "\n";
            return ::write(report, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        };
        if (Rules.Count() != 1) return 3;
        // The disk is "full" beyond the old file's size: a longer write fails with EFBIG.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        const rlimit small{static_cast<rlim_t>(old.size()), limit.rlim_max};
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 5;
        for (int i = 0; i < 30; ++i) Rules.Add();
        SetRules(4);
        try {
            SaveSettings();
            say("the save on a full disk succeeded");
            return 6;
        } catch (const Exception& e) {
            say("failed: " + e.Message.ToUtf8());
        }
        if (testsupport::ReadWholeFile(ini) != old) {
            say("the old file changed");
            return 7;
        }
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 8;
        try {
            SaveSettings();
        } catch (const Exception& e) {
            say("the next save failed: " + e.Message.ToUtf8());
            return 9;
        }
        say("saved");
        return 0;
    });
    ::close(fds[1]);
    ASSERT_GT(pid, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ASSERT_TRUE(WIFEXITED(status)) << report;
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
    EXPECT_NE(report.find("failed: "), std::string::npos) << report;
    EXPECT_NE(report.find("File too large"), std::string::npos) << "the report does not say why: " << report;
    EXPECT_EQ(testsupport::ReadWholeFile(Ini), TextOf(4, 31));
    EXPECT_FALSE(fs::exists(Ini.string() + ".tmp"));
    const std::string failure = report.substr(0, report.find('\n'));
    Figure("case10", "save on a full disk reported (\"%s\"), old file kept whole, next save wrote all 31 rules: %s",
           failure.c_str(), testsupport::ReadWholeFile(Ini) == TextOf(4, 31) ? "yes" : "NO");
}

}  // namespace
}  // namespace rel
