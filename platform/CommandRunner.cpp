// Outside programs run without a shell on a thread of their own: spawned, watched, bounded, reaped.
#include "CommandRunner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Exception.h"
#include "NetSocket.h"
#include "Thread.h"

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Reads of ReadChunk bytes per child per wake-up at most: a child that writes without pause cannot keep
// the thread from the others, from the deadlines, or from a stop.
constexpr std::size_t ReadChunk = 64 * 1024;
constexpr int ReadRounds = 16;
// Without a process descriptor (an old kernel) an ended child is looked for this often.
constexpr int ReapPollMs = 100;
// Reports kept for a taker that does not come.
constexpr std::size_t MaxReports = 4096;

std::string VariableName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

struct CommandRunner::Child {
    std::uint64_t Queue = 0;
    std::uint64_t Tag = 0;
    pid_t Pid = -1;       // also its process group's id
    int PidFd = -1;       // readable once the child has ended; -1 without one
    int OutFd = -1;       // the read end of its output pipe; -1 once at its end
    Clock::time_point Started;
    bool Killed = false;  // its group was killed at the time limit
    bool LineDone = false;
    std::string Output;
    std::uint64_t OutputBytes = 0;
};

CommandRunner::CommandRunner(Limits limits) : Bounds(limits), Buffer(ReadChunk) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) BaseEnvironment.emplace_back(*e);
    Thread = OsThread::Start(&CommandRunner::Run, this, false, &Wake);
    if (Thread == nullptr) throw Exception("Cannot start the thread that runs commands");
}

CommandRunner::~CommandRunner() {
    {
        MMutexLock lock(Lock);
        Quit = true;
    }
    Wake.Signal();
    Thread->WaitFor(-1);
    delete Thread;
}

CommandRunner::Queued CommandRunner::Submit(std::uint64_t queue, std::uint32_t slot, std::uint64_t tag,
                                            CommandLine command) {
    Queued result = Queued::Accepted;
    {
        MMutexLock lock(Lock);
        // A waiting command is replaced only while another of its queue runs or waits before it: the first
        // of an idle queue is as good as started (the thread takes it at once) and keeps its turn.
        bool ahead = std::find(BusyQueues.begin(), BusyQueues.end(), queue) != BusyQueues.end();
        auto same = Queue.end();
        for (auto it = Queue.begin(); it != Queue.end(); ++it) {
            if (it->Queue != queue) continue;
            if (it->Slot == slot && ahead) {
                same = it;
                break;
            }
            ahead = true;
        }
        if (same != Queue.end()) {
            same->Tag = tag;
            same->Command = std::move(command);
            result = Queued::Replaced;
        } else if (Queue.size() >= Bounds.MaxWaiting) {
            return Queued::Dropped;
        } else {
            Queue.push_back(Waiting{queue, slot, tag, std::move(command)});
        }
    }
    Wake.Signal();
    return result;
}

std::vector<CommandReport> CommandRunner::TakeReports() {
    std::vector<CommandReport> out;
    MMutexLock lock(Lock);
    out.swap(Reports);
    return out;
}

std::uint64_t CommandRunner::TakeReportsLeftOut() {
    MMutexLock lock(Lock);
    const std::uint64_t n = ReportsLeftOut;
    ReportsLeftOut = 0;
    return n;
}

std::size_t CommandRunner::Pending() {
    MMutexLock lock(Lock);
    return Queue.size() + BusyQueues.size();
}

int CommandRunner::Run(void* self) {
    static_cast<CommandRunner*>(self)->Serve();
    return 0;
}

void CommandRunner::Serve() {
    std::vector<pollfd> fds;
    for (;;) {
        {
            MMutexLock lock(Lock);
            if (Quit) break;
        }
        StartWaiting();

        const Clock::time_point now = Clock::now();
        int timeout = -1;
        fds.clear();
        fds.push_back(pollfd{Wake.Fd(), POLLIN, 0});
        for (const auto& child : Children) {
            if (child->OutFd >= 0) fds.push_back(pollfd{child->OutFd, POLLIN, 0});
            if (child->PidFd >= 0) fds.push_back(pollfd{child->PidFd, POLLIN, 0});
            else timeout = timeout < 0 ? ReapPollMs : std::min(timeout, ReapPollMs);
            if (!child->Killed) {
                const auto deadline = child->Started + std::chrono::milliseconds(Bounds.TimeLimitMs);
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
                const int ms = static_cast<int>(std::max<std::int64_t>(0, left));
                timeout = timeout < 0 ? ms : std::min(timeout, ms);
            }
        }
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) break;  // cannot happen with valid descriptors; the destructor cleans up
        if (fds[0].revents != 0) Wake.Drain();

        for (const auto& child : Children)
            if (child->OutFd >= 0) ReadOutput(*child, ReadRounds);

        const Clock::time_point after = Clock::now();
        for (std::size_t i = 0; i < Children.size();) {
            Child& child = *Children[i];
            int status = 0;
            const pid_t r = ::waitpid(child.Pid, &status, WNOHANG);
            if (r == child.Pid || (r < 0 && errno == ECHILD)) {
                const CommandEnd end = r < 0                ? CommandEnd::Lost
                                       : child.Killed       ? CommandEnd::TimedOut
                                       : WIFEXITED(status)  ? CommandEnd::Exited
                                                            : CommandEnd::Signalled;
                const int code = r < 0 ? 0 : WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
                Finish(child, end, code);
                Children.erase(Children.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            if (!child.Killed && after >= child.Started + std::chrono::milliseconds(Bounds.TimeLimitMs)) {
                // The leader is alive, so its group's id is still its own.
                ::kill(-child.Pid, SIGKILL);
                child.Killed = true;
            }
            ++i;
        }
    }
    KillAll();
}

void CommandRunner::StartWaiting() {
    std::vector<Waiting> start;
    {
        MMutexLock lock(Lock);
        for (auto it = Queue.begin(); it != Queue.end() && Children.size() + start.size() < Bounds.MaxRunning;) {
            if (std::find(BusyQueues.begin(), BusyQueues.end(), it->Queue) != BusyQueues.end()) {
                ++it;
                continue;
            }
            BusyQueues.push_back(it->Queue);
            start.push_back(std::move(*it));
            it = Queue.erase(it);
        }
    }
    for (Waiting& job : start) Spawn(std::move(job));
}

void CommandRunner::Spawn(Waiting job) {
    auto child = std::make_unique<Child>();
    child->Queue = job.Queue;
    child->Tag = job.Tag;
    child->Started = Clock::now();

    std::vector<std::string> env;
    env.reserve(BaseEnvironment.size() + job.Command.Environment.size());
    for (const std::string& entry : BaseEnvironment) {
        const std::string name = VariableName(entry);
        const bool replaced = std::any_of(job.Command.Environment.begin(), job.Command.Environment.end(),
                                          [&](const std::string& e) { return VariableName(e) == name; });
        if (!replaced) env.push_back(entry);
    }
    for (std::string& entry : job.Command.Environment) env.push_back(std::move(entry));
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& arg : job.Command.Argv) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int error = job.Command.Argv.empty() ? ENOENT : 0;
    int pipeFds[2] = {-1, -1};
    if (error == 0 && ::pipe2(pipeFds, O_CLOEXEC) != 0) error = errno;
    if (error == 0) {
        ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attr);
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
        // Nothing of this process reaches the command: not its sockets (a listening port held by a child
        // would outlive its rule), not a descriptor opened without close-on-exec by a library.
        ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        ::posix_spawn_file_actions_addchdir_np(&actions, "/");
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        // The service blocks its signals in every thread and ignores SIGPIPE; the command starts with
        // neither (an ignored signal would otherwise survive the exec).
        ::posix_spawnattr_setsigmask(&attr, &none);
        ::posix_spawnattr_setsigdefault(&attr, &all);
        ::posix_spawnattr_setpgroup(&attr, 0);
        ::posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                              POSIX_SPAWN_SETSIGDEF));
        error = ::posix_spawn(&child->Pid, argv[0], &actions, &attr, argv.data(), envp.data());
        ::posix_spawnattr_destroy(&attr);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (error != 0) ::close(pipeFds[0]);
        else child->OutFd = pipeFds[0];
    }
    if (error != 0) {
        CommandReport report;
        report.Queue = child->Queue;
        report.Tag = child->Tag;
        report.End = CommandEnd::NotStarted;
        report.Code = error;
        Report(std::move(report));
        return;
    }
    // A child that has ended already is still there to be reaped, so this cannot miss it.
    // (Through syscall: the C library's declaration of pidfd_open is not usable from C++ here.) A process
    // descriptor is close-on-exec from the start.
    child->PidFd = static_cast<int>(::syscall(SYS_pidfd_open, child->Pid, 0));
    Children.push_back(std::move(child));
}

void CommandRunner::ReadOutput(Child& child, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        const ssize_t n = ::read(child.OutFd, Buffer.data(), Buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;  // EAGAIN: nothing more for now
        if (n == 0) {
            ::close(child.OutFd);
            child.OutFd = -1;
            return;
        }
        const std::size_t got = static_cast<std::size_t>(n);
        child.OutputBytes += got;
        for (std::size_t i = 0; i < got && !child.LineDone; ++i) {
            const char c = Buffer[i];
            if (c == '\n') child.LineDone = true;
            else if (c != '\r') child.Output.push_back(c);
            if (child.Output.size() >= OutputKept) child.LineDone = true;
        }
    }
}

void CommandRunner::Finish(Child& child, CommandEnd end, int code) {
    // What it wrote just before its end is in the pipe still.
    if (child.OutFd >= 0) ReadOutput(child, ReadRounds);
    CommandReport report;
    report.Queue = child.Queue;
    report.Tag = child.Tag;
    report.End = end;
    report.Code = code;
    // The leader is reaped, but while a member of its group lives, the group's id cannot be given to
    // another process: a kill that finds someone finds what the command left behind.
    report.LeftOver = ::kill(-child.Pid, SIGKILL) == 0 && !child.Killed;
    report.Output = std::move(child.Output);
    report.OutputBytes = child.OutputBytes;
    report.Milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - child.Started).count();
    // A process that left the group may hold the pipe open: its output is not waited for.
    if (child.OutFd >= 0) ::close(child.OutFd);
    if (child.PidFd >= 0) ::close(child.PidFd);
    child.OutFd = child.PidFd = -1;
    Report(std::move(report));
}

void CommandRunner::Report(CommandReport report) {
    MMutexLock lock(Lock);
    auto busy = std::find(BusyQueues.begin(), BusyQueues.end(), report.Queue);
    if (busy != BusyQueues.end()) BusyQueues.erase(busy);
    if (Reports.size() < MaxReports) Reports.push_back(std::move(report));
    else ++ReportsLeftOut;
}

void CommandRunner::KillAll() {
    for (const auto& child : Children) {
        ::kill(-child->Pid, SIGKILL);
        while (::waitpid(child->Pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::kill(-child->Pid, SIGKILL);
        if (child->OutFd >= 0) ::close(child->OutFd);
        if (child->PidFd >= 0) ::close(child->PidFd);
    }
    Children.clear();
    MMutexLock lock(Lock);
    Queue.clear();
    BusyQueues.clear();
}

int CheckProgram(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EACCES;  // what execve says of a folder or a device
    if (::access(path.c_str(), X_OK) != 0) return errno;
    return 0;
}

std::string CommandErrorText(int error) {
    switch (error) {
        case ENOENT: return "нет такого файла (или его интерпретатора из строки #!)";
        case EACCES: return "нет права на запуск (или это не файл)";
        case ENOEXEC: return "это не программа: у сценария нет строки #! в начале";
        case ENOTDIR: return "часть пути не каталог";
        case ETXTBSY: return "файл открыт на запись";
        case E2BIG: return "слишком длинные аргументы и окружение";
        case ENOMEM: return "не хватает памяти";
        case EMFILE:
        case ENFILE: return "нет свободных дескрипторов";
        case EAGAIN: return "нельзя создать процесс (предел процессов)";
        default: return ErrorText(error);
    }
}

}  // namespace platform
