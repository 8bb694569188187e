// A save killed at any moment leaves the old file or the new one, whole, and no pile of temporary files.
#include "Files.h"
#include "TMemIniFile.h"

#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Version v of the file: its size changes with v, so a half-written file cannot pass for a whole one.
std::string Build(TMemIniFile& ini, std::int32_t v) {
    const std::int32_t sections = v % 2 == 0 ? 300 : 120;
    ini.WriteInteger(u"Common", u"Version", v);
    ini.WriteInteger(u"Common", u"Count", sections);
    for (std::int32_t i = 0; i < sections; ++i) {
        MString s = MString(u"Rule") + MString(std::int64_t{i});
        ini.WriteInteger(s, u"Port1", v * 1000 + i);
        ini.WriteString(s, u"Host2", MString(u"host-") + MString(std::int64_t{v}));
        ini.WriteBool(s, u"AsHex", (v + i) % 2 == 1);
    }
    return ini.GetText();
}

std::string Expected(std::int32_t v) {
    TMemIniFile ini(u"", "");
    return Build(ini, v);
}

}  // namespace

TEST(IniCrash, SaveKilledAtRandomMomentsLeavesAWholeFile) {
    std::string pattern = (fs::temp_directory_path() / "pairlane-kill-XXXXXX").string();
    const fs::path folder = ::mkdtemp(pattern.data());
    const fs::path file = folder / "App.ini";
    const MString name = MString::FromUtf8(file.string());

    // Kill at moments spread over a few saves' time, however fast this build saves.
    const auto t0 = std::chrono::steady_clock::now();
    for (std::int32_t v = 0; v < 3; ++v) {
        TMemIniFile ini(name, "");
        Build(ini, v);
        ini.UpdateFile();
    }
    const auto saveTime = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0) / 3;
    const auto window = 4 * saveTime.count() + 1000;

    std::mt19937 random(4242);
    std::int32_t seen = 2;  // the last of the timed saves
    int rounds = 0, advanced = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (; rounds < 150 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        const std::int32_t start = seen + 1;
        std::fflush(nullptr);  // a child must not write out what the parent has buffered
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(30);  // never outlive a parent that failed to kill us
            for (std::int32_t v = start;; ++v) {
                TMemIniFile ini(name, "");
                Build(ini, v);
                ini.UpdateFile();
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(random() % static_cast<unsigned long long>(window))));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the saving child ended by itself";

        TMemIniFile loaded(name);
        const std::int32_t v = loaded.ReadInteger(u"Common", u"Version", -1);
        ASSERT_GE(v, seen) << "round " << rounds;
        ASSERT_EQ(testsupport::ReadWholeFile(file), Expected(v)) << "round " << rounds << ": file of version " << v << " is not whole";
        if (v > seen) ++advanced;
        seen = v;

        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string leaf = entry.path().filename().string();
            // A killed save leaves its own temporary file; the next save removes it.
            ASSERT_TRUE(leaf == "App.ini" || leaf.rfind("App.ini.tmp.", 0) == 0) << leaf;
        }
    }
    EXPECT_GE(rounds, 30);
    EXPECT_GT(advanced, 0) << "no save completed between two kills";
    std::printf("[ rounds   ] %d rounds, %d with a newer file, last version %d, %lld us a save\n", rounds, advanced,
                seen, static_cast<long long>(saveTime.count()));
    std::error_code ec;
    fs::remove_all(folder, ec);
}
