// The settings folder's owner lock: one holder at a time, released however the holder ends.
#include "Files.h"
#include "FolderLock.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class FolderLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Temp.Path.empty());
        Folder = Temp.Path.string();
    }
    // The tests use both spellings of one folder, so the lock must not depend on the trailing
    // slash.
    MString Path(bool trailingSlash) const { return MString::FromUtf8(Folder + (trailingSlash ? "/" : "")); }

    testsupport::TempFolder Temp{"pairlane-lock"};
    std::string Folder;
};

}  // namespace

TEST_F(FolderLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
    FolderLock first, second;
    ASSERT_TRUE(first.TryLock(Path(true)));
    EXPECT_TRUE(first.TryLock(Path(true))) << "taking a held lock again";
    EXPECT_FALSE(second.TryLock(Path(false)));
    EXPECT_EQ(second.Error(), "") << "a lock held elsewhere is not an error";
    EXPECT_FALSE(second.Held());
    first.Unlock();
    EXPECT_TRUE(second.TryLock(Path(false)));
}

TEST_F(FolderLockTest, AKilledHolderLeavesNothingBehind) {
    // The child reports through the pipe once it has tried the lock; the parent's read blocks
    // until then, so the refusal below is not tested too early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FolderLock held;
        char ok = held.TryLock(Path(false)) ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        // Keeps the lock held until the signal. SIGKILL runs no destructor, so the release cannot
        // come from FolderLock's own code.
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    FolderLock mine;
    EXPECT_FALSE(mine.TryLock(Path(false)));
    kill(child, SIGKILL);
    // kill only sends the signal; the wait makes sure the child has ended before the lock is tried
    // again.
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(mine.TryLock(Path(false)));
    close(ready[0]);
    close(ready[1]);
}

TEST_F(FolderLockTest, MissingFolderIsAnErrorNamingThePath) {
    FolderLock lock;
    EXPECT_FALSE(lock.TryLock(MString::FromUtf8(Folder + "/missing")));
    // Unlike a refusal because of another holder, this failure fills Error(), with the lock file's
    // path and the system's reason.
    EXPECT_NE(lock.Error().find(Folder + "/missing/.pairlane.lock: No such file"), std::string::npos) << lock.Error();
}
