// The service's program as a child process.
#include "Files.h"
#include "ServiceProcess.h"

#include "Ports.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace svctest {

namespace {

// This process's environment with env's entries in place of those of the same name.
std::vector<std::string> Environment(const std::vector<std::string>& env) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool replaced = false;
        // The name is compared together with its '=': for "HOME=/x" the length is 5, so only an
        // inherited entry starting with "HOME=" matches and "HOMEPAGE=..." stays. Each entry of
        // env must therefore hold an '='.
        for (const std::string& v : env)
            if (entry.compare(0, v.find('=') + 1, v, 0, v.find('=') + 1) == 0) replaced = true;
        if (!replaced) environment.push_back(entry);
    }
    // The given entries are appended as they stand, in order and with repeats, since only
    // inherited entries are filtered. CtlOnTerminal relies on that order.
    environment.insert(environment.end(), env.begin(), env.end());
    return environment;
}

// A program's arguments and environment as execve takes them, made before a fork.
struct ExecArgs {
    // The pointer arrays point into the strings of Args and Environ, so those must not change once
    // this has run, and a copy of the struct would still point into the original. Own copies are
    // needed because execve takes non-const char pointers.
    ExecArgs(const std::vector<std::string>& argv, const std::vector<std::string>& env)
        : Args(argv), Environ(Environment(env)) {
        for (std::string& a : Args) Argv.push_back(a.data());
        // execve finds the end of both arrays by a null pointer.
        Argv.push_back(nullptr);
        for (std::string& v : Environ) Envp.push_back(v.data());
        Envp.push_back(nullptr);
    }
    std::vector<std::string> Args, Environ;
    std::vector<char*> Argv, Envp;
};

// Everything is made before the fork: the child only opens, duplicates and executes (argv[0] a full path).
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out,
            const std::string& err) {
    // Another thread may hold the allocator's lock at the moment of the fork, and the child would
    // then wait for it forever, so nothing is allocated after it.
    ExecArgs exec(argv, env);
    pid_t pid = ::fork();
    // The parent leaves here with the child's pid, or -1 when the fork failed; the rest runs in
    // the child. A failed execve falls through to _exit(127), which skips the exit handlers and
    // buffered output copied from the parent.
    if (pid != 0) return pid;
    // O_TRUNC makes a second start on the same folder begin with empty files.
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::dup2(devnull, 0);
    ::execve(exec.Argv[0], exec.Argv.data(), exec.Envp.data());
    ::_exit(127);
}

// Polls every 5 ms. Gives the exit code, or 128 plus the signal's number (137 after SIGKILL, which
// is 9), -1 when the time is up and the child still runs, and -2 when waitpid fails, as for a
// child already collected. Except after -1 the pid must not be used again.
int WaitFor(pid_t pid, int timeoutMs) {
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        // Asked before the deadline is looked at, so a child that has already ended is collected
        // even with no time left.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -2;
        if (MsLeft(deadline) == 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

Run RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeoutMs) {
    TempDir dir;
    pid_t pid = Spawn(argv, env, dir / "out", dir / "err");
    Run run;
    run.Status = WaitFor(pid, timeoutMs);
    // Only a child still running gives -1. It is killed and collected, but the second result is
    // dropped, so Status stays -1 and what was printed until then is still read below.
    if (run.Status == -1) {
        ::kill(pid, SIGKILL);
        WaitFor(pid, 5000);
    }
    run.Out = testsupport::ReadWholeFile(dir / "out");
    run.Err = testsupport::ReadWholeFile(dir / "err");
    return run;
}

Run RunOnTerminal(const std::vector<std::string>& argv, unsigned short columns, const std::vector<std::string>& env,
                  int timeoutMs) {
    Run run;
    // O_NOCTTY keeps the terminal from becoming the tests' own controlling terminal, and O_CLOEXEC
    // keeps the master out of the started program.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave side can be opened only after grantpt and unlockpt. On failure Status keeps its -1
    // and Err says why.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        if (master >= 0) ::close(master);
        run.Err = "no pseudo-terminal";
        return run;
    }
    // ptsname may return a static buffer, so the name is copied, and before the fork.
    const std::string slaveName = ::ptsname(master);
    // Set before the fork, so the program finds its width from its first look.
    winsize size{};
    size.ws_row = 50;
    size.ws_col = columns;
    ::ioctl(master, TIOCSWINSZ, &size);
    ExecArgs exec(argv, env);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        // Opened after setsid: only a session leader without a controlling terminal can take one
        // with TIOCSCTTY.
        const int slave = ::open(slaveName.c_str(), O_RDWR);
        ::ioctl(slave, TIOCSCTTY, 0);
        // Input comes from /dev/null, so a program that reads gets end of file at once instead of
        // waiting for keys.
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::execve(exec.Argv[0], exec.Argv.data(), exec.Envp.data());
        ::_exit(127);
    }
    // Read until the terminal's last writer is gone (EIO), then collect the status.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    // Reading goes on while the program runs; otherwise a long output would fill the terminal's
    // buffer and block the writer. Both streams arrive mixed in Out, and Err stays empty.
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // Zero means the deadline passed; the kill below then deals with a program still running.
        if (::poll(&p, 1, MsLeft(deadline)) <= 0) break;
        char buffer[65536];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        run.Out.append(buffer, static_cast<std::size_t>(n));
    }
    // The terminal can close slightly before the process can be collected, so at least 100 ms are
    // given even when the deadline is used up.
    run.Status = WaitFor(pid, std::max(MsLeft(deadline), 100));
    if (run.Status == -1) {
        ::kill(pid, SIGKILL);
        WaitFor(pid, 5000);
    }
    ::close(master);
    // The terminal ends each line with CR LF.
    std::string out;
    for (char c : run.Out)
        if (c != '\r') out += c;
    run.Out = std::move(out);
    return run;
}

const std::vector<std::string>& RussianLocale() {
    static TempDir folder;
    // Runs once, at the first call; an empty result is kept too and not tried again. The folder is
    // static as well, because the returned LOCPATH points into it for the rest of the run.
    static const std::vector<std::string> env = [] {
        if (::access("/usr/bin/localedef", X_OK) != 0 || ::access("/usr/share/i18n/locales/ru_RU", R_OK) != 0 ||
            ::access("/usr/share/locale/ru/LC_MESSAGES/libc.mo", R_OK) != 0)
            return std::vector<std::string>();
        // Readable by the test users too.
        ::chmod(folder.Path.c_str(), 0755);
        if (RunCommand({"/usr/bin/localedef", "-i", "ru_RU", "-f", "UTF-8", folder / "ru_RU.UTF-8"}, {}, 60000).Status != 0)
            return std::vector<std::string>();
        // LOCPATH makes the C library look for the locale in the folder, and LC_ALL overrides any
        // single LC_ variable inherited from the tests.
        return std::vector<std::string>{"LOCPATH=" + folder.Path.string(), "LANG=ru_RU.UTF-8", "LC_ALL=ru_RU.UTF-8",
                                        "LANGUAGE=ru"};
    }();
    return env;
}

std::vector<std::uint16_t> FreePorts(std::size_t n) { return testsupport::QuietPorts(static_cast<int>(n)); }

std::uint16_t FreePort() { return FreePorts(1)[0]; }

std::string IniText(const std::vector<IniRule>& rules) {
    // Count must match the sections that follow, which are numbered from 0: two rules give
    // Count=2, [Rule0] and [Rule1].
    std::string ini = "[Common]\r\nCount=" + std::to_string(rules.size()) + "\r\n\r\n";
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const IniRule& r = rules[i];
        // Extra comes before the blank line that ends the section, so its keys still belong to
        // this rule.
        ini += "[Rule" + std::to_string(i) + "]\r\nPort1=" + std::to_string(r.Port1) + "\r\nPort2=" +
               std::to_string(r.Port2) + "\r\nHost1=" + r.Host1 + "\r\nHost2=" + r.Host2 + "\r\nColor=0\r\nAsHex=" +
               (r.AsHex ? "1" : "0") + "\r\n" + r.Extra + "\r\n";
    }
    return ini;
}

bool Joined::Carries(const std::string& what) {
    // The way back is tried only once B has everything, with up to 5000 ms for each direction.
    if (!A.Send(what) || B.Bytes(what.size(), 5000) != what) return false;
    return B.Send(what) && A.Bytes(what.size(), 5000) == what;
}

bool Join(Joined& j, std::uint16_t p1, std::uint16_t p2, const std::string& first, bool bothWays) {
    const int limit = static_cast<int>(5000 * TimeSlack);
    // A connection is refused until the port listens, so each try makes a new client.
    if (!Eventually([&] { return (j.A = Client::Tcp(p1)).Valid(); }, limit)) return false;
    if (!Eventually([&] { return (j.B = Client::Tcp(p2)).Valid(); }, limit)) return false;
    if (bothWays) return Eventually([&] { return j.Carries(first); }, limit);
    // Each try sends first again and gives B only 200 ms, so that a try made too early is soon
    // repeated.
    return Eventually([&] { return j.A.Send(first) && j.B.Bytes(first.size(), 200) == first; }, limit);
}

Background::Background(const std::vector<std::string>& argv) {
    Pid = Spawn(argv, {}, Folder / "out", Folder / "out");
}

Background::~Background() {
    // Pid is -1 after a failed fork, and kill with -1 would signal every process the user may
    // signal.
    if (Pid <= 0) return;
    ::kill(Pid, SIGKILL);
    WaitFor(Pid, 5000);
}

std::string Background::Output() const { return testsupport::ReadWholeFile(Folder / "out"); }

// Zero from waitpid means still running. The call that finds the child ended also collects it;
// later ones get an error and answer false too.
bool Background::Running() { return Pid > 0 && ::waitpid(Pid, nullptr, WNOHANG) == 0; }

ServiceProcess::ServiceProcess() {
    // The path lies under the XDG_RUNTIME_DIR set below, because StartWindow passes no --socket
    // and its program has to arrive at the same place.
    Socket = Folder / "run/pairlane/control";
    std::filesystem::create_directories(Folder / "config");
    std::filesystem::create_directories(Folder / "run");
    Env = {"XDG_CONFIG_HOME=" + (Folder / "config"), "HOME=" + Folder.Path.string(), "XDG_RUNTIME_DIR=" + (Folder / "run")};
}

ServiceProcess::~ServiceProcess() { Kill(); }

std::string ServiceProcess::Unusable() {
    if (::access(PAIRLANE_SERVICE_EXE, X_OK) != 0) return "the service's program is not built";
    // The program prefers the machine's shared settings folder whenever it may write there.
    if (::access("/var/lib/Pairlane", W_OK) == 0)
        return "/var/lib/Pairlane exists and is writable: the service would use it instead of a test folder";
    return std::string();
}

void ServiceProcess::WriteIni(const std::string& text) const {
    std::filesystem::create_directories(Folder / "config/Pairlane");
    // Binary mode keeps the CR LF line ends as given. The temporary stream closes at the end of
    // the statement, so the text is written before a following Start.
    std::ofstream(IniPath(), std::ios::binary) << text;
}

std::string ServiceProcess::ReadIni() const { return testsupport::ReadWholeFile(IniPath()); }

bool ServiceProcess::Start(const std::vector<std::string>& extra, const std::vector<std::string>& prefix) {
    std::vector<std::string> argv = prefix;
    // With a prefix, its first word is what gets executed, so it must be a full path, and PidValue
    // is then that program's pid.
    argv.insert(argv.end(), {PAIRLANE_SERVICE_EXE, "--service", "--socket", Socket});
    argv.insert(argv.end(), extra.begin(), extra.end());
    PidValue = Spawn(argv, Env, Folder / "out.txt", Folder / "err.txt");
    return Eventually([&] {
        // A process that has ended stops the waiting at once; the Running() after the wait then
        // turns the result into false.
        if (!Running()) return true;
        Client c = Client::Unix(Socket);
        return c.Valid();
    }, static_cast<int>(10000 * TimeSlack)) && Running();
}

std::string ServiceProcess::WindowUnusable() {
    if (std::string why = Unusable(); !why.empty()) return why;
    if (::access(PAIRLANE_EXE, X_OK) != 0) return "the window's program is not built";
    // A system service there would be attached to instead of running the rules of this folder.
    if (::access("/run/pairlane/control", F_OK) == 0) return "a system service's socket exists: the window would attach to it";
    return std::string();
}

bool ServiceProcess::StartWindow() {
    // A copy, so that the Qt setting does not reach later runs that use Env.
    std::vector<std::string> env = Env;
    env.push_back("QT_QPA_PLATFORM=offscreen");
    PidValue = Spawn({PAIRLANE_EXE}, env, Folder / "out.txt", Folder / "err.txt");
    return Eventually([&] {
        if (!Running()) return true;
        Client c = Client::Unix(Socket);
        return c.Valid();
    }, static_cast<int>(20000 * TimeSlack)) && Running();
}

bool ServiceProcess::Running() {
    if (PidValue <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(PidValue, &status, WNOHANG);
    if (r == 0) return true;
    // The child is collected and its status dropped here, so a later Wait gives -2. A test that
    // needs the exit status must call Wait or Terminate before this sees the end.
    PidValue = -1;
    return false;
}

void ServiceProcess::Signal(int signo) {
    if (PidValue > 0) ::kill(PidValue, signo);
}

int ServiceProcess::Wait(int timeoutMs) {
    if (PidValue <= 0) return -2;
    int status = WaitFor(PidValue, timeoutMs);
    // After a timeout the pid is kept, so the caller can wait again or Kill; otherwise it is
    // forgotten, as the system may give the number to another process.
    if (status != -1) PidValue = -1;
    return status;
}

int ServiceProcess::Terminate(int timeoutMs, double* ms) {
    // Taken before the signal, so the time covers the whole shutdown, to within WaitFor's 5 ms
    // steps.
    auto start = SteadyClock::now();
    Signal(SIGTERM);
    int status = Wait(timeoutMs);
    if (ms) *ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    return status;
}

void ServiceProcess::Kill() {
    if (PidValue <= 0) return;
    ::kill(PidValue, SIGKILL);
    WaitFor(PidValue, 5000);
    PidValue = -1;
}

control::Json ServiceProcess::Request(const control::Json& request, int timeoutMs) const {
    // Each request has a connection of its own, closed on return. A failed connection, send or
    // read gives the null Json.
    Client c = Client::Unix(Socket);
    if (!c.Valid() || !c.Send(control::ToLine(request))) return control::Json();
    bool ok = false;
    std::string line = c.Line(ok, timeoutMs);
    if (!ok) return control::Json();
    // As long as the window would take it: the status of many rules, the journal's whole ring.
    return control::ParseAnswer(line, 64u << 20, control::OldestProtocolVersion);
}

Run ServiceProcess::CtlOnTerminal(const std::vector<std::string>& args, unsigned short columns,
                                  const std::vector<std::string>& env) const {
    std::vector<std::string> argv{PAIRLANE_SERVICE_EXE, "ctl", "--socket", Socket};
    argv.insert(argv.end(), args.begin(), args.end());
    // What the caller gives first (the first of a name counts); else a colour terminal whose size is its own,
    // whatever the environment of the tests says.
    std::vector<std::string> environment = env;
    // A caller's "COLUMNS=40" stands before the empty "COLUMNS=" and wins, while an inherited
    // COLUMNS is removed by Environment.
    environment.insert(environment.end(), {"COLUMNS=", "NO_COLOR=", "TERM=xterm"});
    environment.insert(environment.end(), Env.begin(), Env.end());
    return RunOnTerminal(argv, columns, environment);
}

Run ServiceProcess::Ctl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{PAIRLANE_SERVICE_EXE, "ctl", "--socket", Socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, Env);
}

std::string ServiceProcess::Output() const { return testsupport::ReadWholeFile(Folder / "out.txt"); }
std::string ServiceProcess::Errors() const { return testsupport::ReadWholeFile(Folder / "err.txt"); }

long ServiceProcess::RssKiB() const {
    // With no process PidValue is -1, the file does not open and the result is -1, as it is when
    // no VmRSS line is found.
    std::ifstream in("/proc/" + std::to_string(PidValue) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace svctest
