// Commands run without a shell: what they are given, how they end, and that nothing of them stays.
#include "CommandRunner.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "Files.h"
#include "Sanitizers.h"
#include "Waiting.h"

namespace {

using platform::CommandEnd;
using platform::CommandLine;
using platform::CommandReport;
using platform::CommandRunner;
using testsupport::Eventually;
using testsupport::ReadWholeFile;
using testsupport::TempFolder;
using testsupport::WriteWholeFile;

// Waits of the tests: the runner's own limits are short, these are not.
constexpr int Patience = 60000;

// Runs small scripts as real processes through a CommandRunner and checks them from two sides: the
// report the runner hands back, and what the scripts leave behind in files and in /proc. A test
// writes its script into Folder, submits it, then polls, since reports arrive while the test goes
// on. A runner is a local of its test, so it is gone before Folder is. The long sleeps in the
// scripts last 300 s, well beyond Patience, so a process that ends in time was killed.
class CommandRunnerTest : public ::testing::Test {
protected:
    // A script in the test's folder, executable unless told otherwise.
    std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
        const std::string path = Folder / name;
        // The mode is set by a separate chmod because that call, unlike creating a file, is not
        // cut down by the umask.
        WriteWholeFile(path, body);
        ::chmod(path.c_str(), mode);
        return path;
    }

    // Waits for the next report of runner; fails the test when none comes.
    static CommandReport NextReport(CommandRunner& runner) {
        std::vector<CommandReport> got;
        EXPECT_TRUE(Eventually(
            [&] {
                // Taking reports removes them from the runner, so polling stops at the first
                // non-empty batch and got keeps it.
                got = runner.TakeReports();
                return !got.empty();
            },
            Patience, 5));
        // A failed EXPECT does not leave the function, and front() of an empty vector is
        // undefined, so a timeout returns a default report.
        if (got.empty()) return CommandReport{};
        // One command may be outstanding when this is called. A test with several in flight has to
        // gather the reports itself, as the queue test does.
        EXPECT_EQ(got.size(), 1u);
        return got.front();
    }

    // The pid a script wrote into a file, once it is there.
    pid_t PidIn(const std::string& path) {
        std::string text;
        EXPECT_TRUE(Eventually(
            [&] {
                text = ReadWholeFile(path);
                // The shell creates the file before echo writes to it, so existence is not enough:
                // the final newline shows that the number is complete.
                return !text.empty() && text.back() == '\n';
            },
            Patience, 5));
        return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
    }

    // Running means present and not a zombie waiting for its reaper.
    static bool Running(pid_t pid) {
        // The entry in /proc disappears once the process is reaped, and the empty text then counts
        // as not running.
        const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
        if (stat.empty()) return false;
        // The program's name stands in parentheses and may hold a ')' itself, so the last one is
        // sought. In "812 (sleep) S 1" it is at 10 and the state letter at 12.
        const std::size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }

    TempFolder Folder{"pairlane-command"};
};

TEST_F(CommandRunnerTest, ArgumentsReachTheProgramAsGivenWithTheAddedEnvironment) {
    const std::string out = Folder / "out";
    // This file appears only if something expands the $(touch ...) argument as a shell would.
    const std::string marker = Folder / "expanded";
    const std::string script = Script("show.sh",
                                      "#!/bin/sh\n"
                                      "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$OUT.args\"\n"
                                      "env > \"$OUT.env\"\n"
                                      "pwd > \"$OUT.pwd\"\n"
                                      "echo 'first line'\n"
                                      "echo 'second line' >&2\n");
    CommandRunner runner;
    CommandLine command;
    // A shell would alter each of these arguments: by command substitution, file name matching,
    // splitting at the semicolon or splitting at the blank.
    command.Argv = {script, "$(touch " + marker + ")", "*", "a;b", "two words"};
    command.Environment = {"OUT=" + out, "PAIRLANE_TEST=one two", "HOME=/replaced"};
    EXPECT_EQ(runner.Submit(1, 0, 42, command), CommandRunner::Queued::Accepted);

    const CommandReport report = NextReport(runner);
    EXPECT_EQ(report.Tag, 42u);
    EXPECT_EQ(report.End, CommandEnd::Exited);
    EXPECT_EQ(report.Code, 0);
    EXPECT_EQ(report.Output, "first line");
    // 11 bytes from standard output and 12 from standard error make 23: both streams are counted,
    // though Output keeps just the first line, without its line end.
    EXPECT_EQ(report.OutputBytes, std::string("first line\nsecond line\n").size());
    EXPECT_FALSE(report.LeftOver);

    EXPECT_EQ(ReadWholeFile(out + ".args"), "[$(touch " + marker + ")]\n[*]\n[a;b]\n[two words]\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(ReadWholeFile(out + ".pwd"), "/\n");
    const std::string env = ReadWholeFile(out + ".env");
    const struct {
        const char* Line;
        bool Present;
    } variables[] = {
        {"PAIRLANE_TEST=one two\n", true},
        {"HOME=/replaced\n", true},
        {"OUT=", true},
    };
    for (const auto& v : variables) {
        SCOPED_TRACE(v.Line);
        EXPECT_EQ(env.find(v.Line) != std::string::npos, v.Present);
    }
    // The rest of this process's environment is passed on, HOME only once.
    if (const char* path = std::getenv("PATH")) {
        EXPECT_NE(env.find(std::string("PATH=") + path + "\n"), std::string::npos);
    }
    // Equal first and last positions mean that no second HOME line follows the first.
    EXPECT_EQ(env.find("\nHOME="), env.rfind("\nHOME="));
}

TEST_F(CommandRunnerTest, EveryWayOfEndingIsReported) {
    const struct {
        const char* Name;
        std::string Body;  // empty: no file at all
        mode_t Mode;
        CommandEnd End;
        int Code;
    } cases[] = {
        {"exit status", "#!/bin/sh\nexit 3\n", 0755, CommandEnd::Exited, 3},
        {"killed by a signal", "#!/bin/sh\nkill -TERM $$\nsleep 5\n", 0755, CommandEnd::Signalled, SIGTERM},
        {"missing", "", 0, CommandEnd::NotStarted, ENOENT},
        {"not executable", "#!/bin/sh\nexit 0\n", 0644, CommandEnd::NotStarted, EACCES},
        {"no interpreter line: never handed to a shell", "exit 0\n", 0755, CommandEnd::NotStarted, ENOEXEC},
        {"interpreter missing", "#!/nonexistent/sh\nexit 0\n", 0755, CommandEnd::NotStarted, ENOENT},
    };
    // One runner serves all cases on the same queue and slot, so a command that could not start
    // must not block the one after it.
    CommandRunner runner;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string name = "case" + std::to_string(n++);
        // An empty body leaves the path without a file, and Mode is then unused.
        const std::string path = c.Body.empty() ? Folder / name : Script(name, c.Body, c.Mode);
        runner.Submit(1, 0, 0, CommandLine{{path}, {}});
        const CommandReport report = NextReport(runner);
        EXPECT_EQ(report.End, c.End);
        // The meaning of Code depends on End: the exit status, the signal's number, or the errno
        // of the failed start.
        EXPECT_EQ(report.Code, c.Code);
    }
    EXPECT_EQ(runner.Pending(), 0u);
}

TEST_F(CommandRunnerTest, AHangingCommandIsKilledWithItsWholeGroupAtItsLimit) {
    const std::string leader = Folder / "leader";
    const std::string forked = Folder / "forked";
    const std::string script = Script("hang.sh",
                                      "#!/bin/sh\n"
                                      "echo $$ > \"$1\"\n"
                                      "sleep 300 &\n"
                                      "echo $! > \"$2\"\n"
                                      "echo waiting\n"
                                      "sleep 300\n");
    CommandRunner::Limits limits;
    // The limit must still leave the script time to write both pids and its line of output.
    limits.TimeLimitMs = 500;
    CommandRunner runner(limits);
    runner.Submit(1, 0, 0, CommandLine{{script, leader, forked}, {}});
    const pid_t leaderPid = PidIn(leader);
    const pid_t forkedPid = PidIn(forked);

    const CommandReport report = NextReport(runner);
    EXPECT_EQ(report.End, CommandEnd::TimedOut);
    EXPECT_EQ(report.Output, "waiting");
    EXPECT_GE(report.Milliseconds, 500);
    EXPECT_LT(report.Milliseconds, Patience);
    // Checked without waiting: the leader must already be dead when its report is handed out.
    EXPECT_FALSE(Running(leaderPid));
    // The background sleep is not the runner's own child, so its end may show a little later and
    // is polled for.
    EXPECT_TRUE(Eventually([&] { return !Running(forkedPid); }, Patience, 5));
}

TEST_F(CommandRunnerTest, WhatAnEndedCommandLeftRunningInItsGroupIsKilled) {
    const std::string forked = Folder / "forked";
    // The background sleep holds the output pipe too: the end is not waited for on its account.
    const std::string script = Script("fork.sh",
                                      "#!/bin/sh\n"
                                      "sleep 300 &\n"
                                      "echo $! > \"$1\"\n"
                                      "echo done\n");
    CommandRunner runner;
    runner.Submit(1, 0, 0, CommandLine{{script, forked}, {}});
    const CommandReport report = NextReport(runner);
    EXPECT_EQ(report.End, CommandEnd::Exited);
    EXPECT_EQ(report.Code, 0);
    EXPECT_EQ(report.Output, "done");
    EXPECT_TRUE(report.LeftOver);
    // Waiting for the output pipe to close would take the sleep's 300 s; 30 s tells the two apart
    // even on a slow machine.
    EXPECT_LT(report.Milliseconds, 30000);
    const pid_t forkedPid = PidIn(forked);
    EXPECT_TRUE(Eventually([&] { return !Running(forkedPid); }, Patience, 5));
}

// The process's peak resident memory, in KiB, from /proc.
long PeakKiB() {
    const std::string status = ReadWholeFile("/proc/self/status");
    const std::size_t at = status.find("VmHWM:");
    // The 6 skips "VmHWM:"; stol then passes over the blanks and stops before the unit. The peak
    // does not fall again, so a difference of two readings shows even memory that has been freed
    // since.
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

TEST_F(CommandRunnerTest, MegabytesOfOutputAreReadAndDroppedBeyondTheFirstLine) {
    constexpr long Bytes = 64L * 1000 * 1000;
    // The count is exact although head cuts the last line: 5818181 lines of 11 bytes make
    // 63999991, and 9 more bytes follow. The script's status is that of head, the last of the
    // pipe, so yes dying early does not matter.
    const std::string chatty = Script("chatty.sh", "#!/bin/sh\nyes 0123456789 | head -c " + std::to_string(Bytes) + "\n");
    // Zero bytes turned into 'a' give one line without an end, so the kept output is bounded by
    // OutputKept and not by a line break.
    const std::string oneLine = Script("line.sh", "#!/bin/sh\nhead -c " + std::to_string(Bytes) + " /dev/zero | tr '\\000' a\n");
    CommandRunner runner;
    const long before = PeakKiB();

    runner.Submit(1, 0, 1, CommandLine{{chatty}, {}});
    CommandReport report = NextReport(runner);
    EXPECT_EQ(report.End, CommandEnd::Exited);
    EXPECT_EQ(report.Code, 0);
    EXPECT_EQ(report.Output, "0123456789");
    EXPECT_EQ(report.OutputBytes, static_cast<std::uint64_t>(Bytes));

    runner.Submit(1, 0, 2, CommandLine{{oneLine}, {}});
    report = NextReport(runner);
    EXPECT_EQ(report.End, CommandEnd::Exited);
    EXPECT_EQ(report.Output, std::string(CommandRunner::OutputKept, 'a'));
    EXPECT_EQ(report.OutputBytes, static_cast<std::uint64_t>(Bytes));

    // 128 MB went through; what stayed is the runner's read buffer.
    EXPECT_LT(PeakKiB() - before, 16 * 1024);
}

TEST_F(CommandRunnerTest, OneCommandAtATimePerQueueAndTheNewestOfASlotWaits) {
    const std::string log = Folder / "log";
    const std::string otherRan = Folder / "other";
    // The first command ends only once the other queue's has run: the queues run side by side.
    const std::string first = Script("first.sh",
                                     "#!/bin/sh\n"
                                     "echo 'first start' >> \"$1\"\n"
                                     "i=0; while [ ! -e \"$2\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                                     "echo 'first end' >> \"$1\"\n");
    const std::string logged = Script("logged.sh", "#!/bin/sh\necho \"$2\" >> \"$1\"\n");
    const std::string touch = Script("touch.sh", "#!/bin/sh\n: > \"$1\"\n");
    CommandRunner runner;
    EXPECT_EQ(runner.Submit(1, 0, 1, CommandLine{{first, log, otherRan}, {}}), CommandRunner::Queued::Accepted);
    // The first command must be running before more are submitted; while still waiting, it could
    // itself be replaced by tag 2.
    ASSERT_TRUE(Eventually([&] { return !ReadWholeFile(log).empty(); }, Patience, 5));
    EXPECT_EQ(runner.Submit(1, 0, 2, CommandLine{{logged, log, "second, replaced"}, {}}), CommandRunner::Queued::Accepted);
    EXPECT_EQ(runner.Submit(1, 1, 3, CommandLine{{logged, log, "other slot"}, {}}), CommandRunner::Queued::Accepted);
    // Tag 4 takes over the place of tag 2 as well as its slot, which is why "newest" comes before
    // "other slot" in the log.
    EXPECT_EQ(runner.Submit(1, 0, 4, CommandLine{{logged, log, "newest"}, {}}), CommandRunner::Queued::Replaced);
    // One running and two waiting; the replaced command no longer counts.
    EXPECT_EQ(runner.Pending(), 3u);
    // This creates the file the first command is looking for, and so lets queue 1 move on.
    EXPECT_EQ(runner.Submit(2, 0, 5, CommandLine{{touch, otherRan}, {}}), CommandRunner::Queued::Accepted);

    std::vector<std::uint64_t> tags;
    ASSERT_TRUE(Eventually(
        [&] {
            for (const CommandReport& r : runner.TakeReports()) tags.push_back(r.Tag);
            // Five were submitted, but the replaced tag 2 gets no report.
            return tags.size() == 4;
        },
        Patience, 5));
    EXPECT_EQ(ReadWholeFile(log), "first start\nfirst end\nnewest\nother slot\n");
    EXPECT_EQ(tags.front(), 5u);  // the other queue did not wait for the first
    EXPECT_EQ(runner.Pending(), 0u);
}

TEST_F(CommandRunnerTest, CommandsBeyondTheWaitingBoundAreDropped) {
    const std::string started = Folder / "started";
    const std::string wait = Script("wait.sh", "#!/bin/sh\n: > \"$1\"\nsleep 300\n");
    CommandRunner::Limits limits;
    limits.MaxRunning = 1;
    limits.MaxWaiting = 2;
    CommandRunner runner(limits);
    EXPECT_EQ(runner.Submit(1, 0, 0, CommandLine{{wait, started}, {}}), CommandRunner::Queued::Accepted);
    // Once the file exists the command is running and takes up none of the two waiting places.
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(started); }, Patience, 5));
    EXPECT_EQ(runner.Submit(1, 1, 0, CommandLine{{wait}, {}}), CommandRunner::Queued::Accepted);
    EXPECT_EQ(runner.Submit(2, 0, 0, CommandLine{{wait}, {}}), CommandRunner::Queued::Accepted);
    EXPECT_EQ(runner.Submit(3, 0, 0, CommandLine{{wait}, {}}), CommandRunner::Queued::Dropped);
    // A replacement is accepted even with both places taken, because the number waiting stays at
    // 2.
    EXPECT_EQ(runner.Submit(1, 1, 0, CommandLine{{wait}, {}}), CommandRunner::Queued::Replaced);
    // The next of an idle queue keeps its turn: a newer one of its slot is not put in its place.
    EXPECT_EQ(runner.Submit(2, 0, 0, CommandLine{{wait}, {}}), CommandRunner::Queued::Dropped);
    EXPECT_EQ(runner.Pending(), 3u);
}

TEST_F(CommandRunnerTest, TheCommandGetsNoDescriptorBlockedSignalOrIgnoredSigpipeOfThisProcess) {
    // A descriptor opened without close-on-exec, a blocked signal and an ignored SIGPIPE, as the service
    // has them when the runner's thread starts.
    const std::string held = Folder / "held";
    WriteWholeFile(held, "x");
    const int fd = ::open(held.c_str(), O_RDONLY);
    // 0 to 2 are the standard streams, which the command has in any case, so a lower number would
    // prove nothing.
    ASSERT_GE(fd, 3);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old);
    struct sigaction ignore {}, oldPipe {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &oldPipe);

    const std::string out = Folder / "out";
    // $$ is the script's own shell, so its state is read and not that of readlink or grep. Field 5
    // of stat is the process group, provided the script's name has no blank to shift the fields.
    const std::string script = Script("look.sh",
                                      "#!/bin/sh\n"
                                      "readlink /proc/$$/fd/$1 > \"$2.fd\"\n"
                                      "grep -E '^Sig(Blk|Ign)' /proc/$$/status > \"$2.sig\"\n"
                                      "cut -d' ' -f5 /proc/$$/stat > \"$2.group\"\n"
                                      "echo $$ > \"$2.pid\"\n");
    {
        // A new thread inherits the signal mask of its creator, so the runner has to be built
        // before the old mask is put back.
        CommandRunner runner;
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        runner.Submit(1, 0, 0, CommandLine{{script, std::to_string(fd), out}, {}});
        const CommandReport report = NextReport(runner);
        EXPECT_EQ(report.End, CommandEnd::Exited);
    }
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::close(fd);
    // readlink prints nothing for a descriptor that is not open, which leaves the file empty.
    EXPECT_EQ(ReadWholeFile(out + ".fd"), "");
    const std::string sig = ReadWholeFile(out + ".sig");
    EXPECT_NE(sig.find("SigBlk:\t0000000000000000"), std::string::npos) << sig;
    const std::size_t ign = sig.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos);
    // The 8 skips "SigIgn:" and the tab; the mask follows as 16 hexadecimal digits.
    const unsigned long ignored = std::stoul(sig.substr(ign + 8, 16), nullptr, 16);
    // Signal n is bit n - 1 of the mask: SIGPIPE, 13 on Linux, is 0x1000.
    EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0ul) << sig;
    EXPECT_EQ(ReadWholeFile(out + ".group"), ReadWholeFile(out + ".pid"));  // a group of its own
}

TEST_F(CommandRunnerTest, StoppingTheRunnerKillsWhatRunsAtOnce) {
    const std::string leader = Folder / "leader";
    const std::string script = Script("hang.sh", "#!/bin/sh\necho $$ > \"$1\"\nsleep 300\n");
    pid_t pid = -1;
    const auto start = testsupport::SteadyClock::now();
    {
        CommandRunner runner;
        runner.Submit(1, 0, 0, CommandLine{{script, leader}, {}});
        // Waiting for the pid makes sure that the script is running when the runner is destroyed;
        // otherwise there might be nothing to kill.
        pid = PidIn(leader);
        EXPECT_TRUE(Running(pid));
    }
    // Not polled: the destructor may return only after the command is dead.
    EXPECT_FALSE(Running(pid));
    EXPECT_LT(testsupport::SteadyClock::now() - start, std::chrono::seconds(Patience / 1000));
}

}  // namespace
