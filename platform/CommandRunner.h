// Outside programs run without a shell, one at a time per queue, each in a process group of its own
// that is killed whole at its time limit, with its output read and bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Locks.h"
#include "WakeEvent.h"

namespace platform {

class OsThread;

/// One program to run: no shell sees it, so nothing in it is expanded or split again.
struct CommandLine {
    std::vector<std::string> Argv;         // Argv[0]: the program's absolute path; then its arguments
    std::vector<std::string> Environment;  // "NAME=value", added to the process's environment (replacing the same NAME)
};

/// How a run ended.
enum class CommandEnd : std::uint8_t {
    Exited,      // Code is its exit status
    Signalled,   // Code is the signal that ended it
    TimedOut,    // still running at the time limit: its whole process group was killed
    NotStarted,  // Code is the errno of the failed start (ENOENT, EACCES, ENOEXEC, EMFILE, ...)
    Lost,        // it ended, but its status was taken by someone else (SIGCHLD ignored)
};

/// What one run did, as the runner reports it once the run is over.
struct CommandReport {
    std::uint64_t Queue = 0;
    std::uint64_t Tag = 0;  // the submitter's, as given
    CommandEnd End = CommandEnd::Exited;
    int Code = 0;
    bool LeftOver = false;         // processes of its group still ran when it ended; they were killed
    std::string Output;            // the first line of its output (standard output and error), OutputKept bytes at most
    std::uint64_t OutputBytes = 0; // all it wrote; everything past Output was read and dropped
    std::int64_t Milliseconds = 0; // from its start to its end
};

/// Runs commands on a thread of its own, never blocking the submitter. Each command gets /dev/null as
/// its input, one pipe as its standard output and error, "/" as its working folder, default signal
/// handling with nothing blocked, no other descriptor of this process, and a new process group. When
/// the program ends, whatever it left running in its group is killed; a program still running at the
/// time limit is killed with its whole group. (A process that leaves the group, by setsid or setpgid,
/// is out of reach.) Every child is reaped: the runner waits for its own children only, by their
/// process ids, and installs no signal handler, so nobody else's handling of SIGCHLD is touched.
///
/// Commands of one queue run one after another; queues run side by side up to MaxRunning. A command
/// submitted while its queue is busy waits; a waiting command of the same queue and slot is replaced by
/// the newer one (the newest state of a slot is what is worth telling), unless it is the next of an idle
/// queue, which keeps its turn. Memory stays bounded whatever the
/// commands do: MaxWaiting commands wait at most, each run keeps OutputKept bytes of output, and reports
/// not taken are bounded too.
class CommandRunner {
public:
    static constexpr std::size_t OutputKept = 200;

    struct Limits {
        int TimeLimitMs = 30000;
        std::size_t MaxRunning = 8;
        std::size_t MaxWaiting = 1024;
    };

    /// What Submit did with a command.
    enum class Queued : std::uint8_t { Accepted, Replaced, Dropped };

    /// Takes a copy of the process's environment (the base of every command's) and starts the thread.
    /// Raises Exception when the thread cannot start.
    explicit CommandRunner(Limits limits);
    CommandRunner() : CommandRunner(Limits{}) {}
    /// Kills every group still running, reaps them, and ends the thread. Waiting commands never run and
    /// nothing more is reported.
    ~CommandRunner();
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    /// Queues command in queue, replacing a waiting one of the same queue and slot (Replaced); Dropped,
    /// with nothing queued, when MaxWaiting commands already wait. Any thread; never waits for a child.
    Queued Submit(std::uint64_t queue, std::uint32_t slot, std::uint64_t tag, CommandLine command);
    /// The reports of the runs ended since the last call, oldest first. Any thread.
    std::vector<CommandReport> TakeReports();
    /// Reports left out since the last call because nobody took them in time.
    std::uint64_t TakeReportsLeftOut();
    /// Commands running or waiting.
    std::size_t Pending();

private:
    struct Waiting {
        std::uint64_t Queue = 0;
        std::uint32_t Slot = 0;
        std::uint64_t Tag = 0;
        CommandLine Command;
    };
    struct Child;

    static int Run(void* self);
    void Serve();
    void StartWaiting();
    void Spawn(Waiting job);
    void ReadOutput(Child& child, int rounds);
    void Finish(Child& child, CommandEnd end, int code);
    void Report(CommandReport report);
    void KillAll();

    const Limits Bounds;
    std::vector<std::string> BaseEnvironment;  // copied at construction; read only
    WakeEvent Wake;
    MMutex Lock;  // a leaf
    std::deque<Waiting> Queue GUARDED_BY(Lock);
    std::vector<std::uint64_t> BusyQueues GUARDED_BY(Lock);  // queues with a command running
    std::vector<CommandReport> Reports GUARDED_BY(Lock);
    std::uint64_t ReportsLeftOut GUARDED_BY(Lock) = 0;
    bool Quit GUARDED_BY(Lock) = false;
    std::vector<std::unique_ptr<Child>> Children;  // the thread's own
    std::vector<char> Buffer;      // the thread's own: where output beyond the first line is read and dropped
    OsThread* Thread = nullptr;
};

/// Whether path names a program this process may run: 0, or the error number a start would meet
/// (ENOENT, EACCES for a folder or a file without the right to run it). Looks, does not run.
int CheckProgram(const std::string& path);
/// The text of an error number a command's start meets, in Russian for the usual ones (missing,
/// not executable, not a program, out of descriptors), else the system's text.
std::string CommandErrorText(int error);

}  // namespace platform
