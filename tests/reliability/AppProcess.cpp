// The program itself as a child process.
#include "AppProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Peers.h"

// Runs the program as a child process whose settings, home and runtime folders all lie in one
// temporary folder made by the constructor. WriteIni can fill in the settings before Start, which
// builds the environment and spawns the binary with its output going to output.txt. Running,
// Terminate and Kill learn of the child's end through Reap, which alone calls waitpid and keeps
// the outcome in Reaped and WaitStatus. A PidValue of -1 means nothing was started, and turns
// those three into no-ops.
extern char** environ;

namespace rel {

namespace fs = std::filesystem;

namespace {

// Where the program keeps its settings when the machine's shared folder can be written.
constexpr const char* SharedSettings = "/var/lib/Pairlane";

}  // namespace

std::string AppProcess::Unusable() {
    if (!fs::exists(PAIRLANE_EXE)) return std::string("the program was not built: ") + PAIRLANE_EXE;
    // Making a file in a directory takes both write and search permission, so both are asked for.
    if (fs::is_directory(SharedSettings) && ::access(SharedSettings, W_OK | X_OK) == 0)
        return std::string(SharedSettings) + " exists and is writable: the program would use it instead of a folder of "
                                             "the test's own";
    return {};
}

AppProcess::AppProcess() {
    std::string pattern = (fs::temp_directory_path() / "pairlane-app-XXXXXX").string();
    // mkdtemp replaces the six X's inside pattern itself, so afterwards pattern holds the name of
    // the folder it made.
    if (::mkdtemp(pattern.data()) != nullptr) Folder = pattern;
    fs::create_directories(fs::path(Folder) / "config" / "Pairlane");
    fs::create_directories(fs::path(Folder) / "home");
}

AppProcess::~AppProcess() {
    // The child has to be gone before its folder is removed, or it could still write there. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    Kill();
    std::error_code ignored;
    fs::remove_all(Folder, ignored);
}

std::string AppProcess::IniPath() const { return (fs::path(Folder) / "config" / "Pairlane" / "App.ini").string(); }

void AppProcess::WriteIni(const std::string& text) const {
    std::ofstream out(IniPath(), std::ios::binary | std::ios::trunc);
    out << text;
}

std::string AppProcess::ReadIni() const {
    std::ifstream in(IniPath(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool AppProcess::Start() {
    // The environment of the test, with the settings folder, home and window platform of this run.
    const std::string config = "XDG_CONFIG_HOME=" + (fs::path(Folder) / "config").string();
    const std::string home = "HOME=" + (fs::path(Folder) / "home").string();
    std::vector<std::string> keep;
    std::string asanOptions;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // rfind with position 0 is a prefix test. These four are set anew below, and a second
        // entry of the same name would leave it open which one the child reads.
        if (entry.rfind("XDG_CONFIG_HOME=", 0) == 0 || entry.rfind("HOME=", 0) == 0 ||
            entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 ||
            entry.rfind("QT_QPA_PLATFORM=", 0) == 0)
            continue;
        // Held aside so that more options can be joined to it: a value of "a=1" becomes
        // "a=1:quarantine_size_mb=0" in an AddressSanitizer build. 13 is the length of
        // "ASAN_OPTIONS=".
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            asanOptions = entry.substr(13);
            continue;
        }
        keep.push_back(entry);
    }
#if defined(__SANITIZE_ADDRESS__)
    // Freed memory held back in the quarantine would count as resident memory the program uses.
    asanOptions += (asanOptions.empty() ? "" : ":") + std::string("quarantine_size_mb=0");
#endif
    if (!asanOptions.empty()) keep.push_back("ASAN_OPTIONS=" + asanOptions);
    keep.push_back(config);
    keep.push_back(home);
    // A runtime folder of its own: the window serves its control socket there, and would attach to another
    // test's window found in a shared one.
    const fs::path runtime = fs::path(Folder) / "run";
    fs::create_directories(runtime);
    // Replace sets the mode to exactly 0700 whatever the umask left, as is expected of a runtime
    // folder.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    keep.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    keep.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> envp;
    // envp points into the strings of keep, so keep must not change between here and the spawn.
    for (std::string& entry : keep) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const std::string log = (fs::path(Folder) / "output.txt").string();
    // The actions run in the child in the order added: output.txt becomes descriptor 1, then 2 is
    // made a copy of it. With O_APPEND a second Start adds to the earlier output.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string program = PAIRLANE_EXE;
    char* argv[] = {program.data(), nullptr};  // the program takes no arguments
    // The child inherits the limit in force at the spawn; this process's own is put back at once.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    if (DescriptorSoftLimit > 0) {
        // Only the soft limit changes; the hard one stays as it was, so putting the soft limit
        // back needs no privilege.
        rlimit soft = saved;
        soft.rlim_cur = static_cast<rlim_t>(DescriptorSoftLimit);
        ::setrlimit(RLIMIT_NOFILE, &soft);
    }
    const int r = ::posix_spawn(&PidValue, program.c_str(), &actions, nullptr, argv, envp.data());
    if (DescriptorSoftLimit > 0) ::setrlimit(RLIMIT_NOFILE, &saved);
    ::posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself. PidValue is unspecified after a failure, hence
    // the reset to -1.
    if (r != 0) {
        PidValue = -1;
        return false;
    }
    Reaped = false;
    return true;
}

bool AppProcess::Reap(int timeoutMs) {
    // Once reaped, the number may belong to another process, so waitpid is not asked again.
    if (Reaped) return true;
    const auto deadline = AfterMs(timeoutMs);
    for (;;) {
        pid_t r = ::waitpid(PidValue, &WaitStatus, WNOHANG);
        if (r == PidValue) {
            Reaped = true;
            return true;
        }
        // Other errors, such as ECHILD, would not pass with more polling, so the child counts as
        // ended and WaitStatus keeps its old value.
        if (r < 0 && errno != EINTR) {
            Reaped = true;
            return true;
        }
        // Checked after waitpid, so a timeout of 0 still looks once; Running relies on that.
        if (MsLeft(deadline) == 0) return false;
        SleepMs(5);
    }
}

bool AppProcess::Running() { return PidValue > 0 && !Reap(0); }

AppProcess::Ending AppProcess::Terminate(int timeoutMs) {
    Ending ending;
    if (PidValue <= 0) return ending;
    const auto sent = SteadyClock::now();
    // A child that Running has already reaped gets no signal, but its stored status is still
    // reported.
    if (!Reaped) ::kill(PidValue, SIGTERM);
    ending.Ended = Reap(timeoutMs);
    ending.Ms = MsSince(sent);
    if (ending.Ended) {
        ending.Exited = WIFEXITED(WaitStatus);
        // A return of 0 from main gives Exited true and Status 0; death by SIGTERM gives Exited
        // false and Status 15.
        ending.Status = ending.Exited ? WEXITSTATUS(WaitStatus) : WTERMSIG(WaitStatus);
    }
    return ending;
}

void AppProcess::Kill() {
    if (PidValue <= 0 || Reaped) return;
    ::kill(PidValue, SIGKILL);
    Reap(10000);
}

std::string AppProcess::Output() const {
    std::ifstream in(fs::path(Folder) / "output.txt", std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    std::string text = out.str();
    // Of 4500 characters the first 500 are dropped.
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

}  // namespace rel
