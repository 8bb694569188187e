// The service's program as a child process: a settings folder and control socket of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "ControlProtocol.h"
#include "ControlTestSupport.h"

namespace svctest {

#if defined(__SANITIZE_THREAD__)
inline constexpr double TimeSlack = 4.0;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr double TimeSlack = 2.5;
#else
inline constexpr double TimeSlack = 1.0;
#endif

/// A time limit of plain milliseconds, stretched for the slower builds.
inline int Ms(double plain) { return static_cast<int>(plain * TimeSlack); }

/// What a finished command printed and how it ended.
struct Run {
    int Status = -1;  // exit status; -1 when it did not end by itself
    std::string Out;
    std::string Err;
};

/// Runs argv to its end (at most timeoutMs) with the environment given added; output kept.
Run RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, int timeoutMs = 20000);

/// Runs argv to its end (at most timeoutMs) with a pseudo-terminal of the given width as its standard output
/// and error; what it wrote, without the terminal's carriage returns.
Run RunOnTerminal(const std::vector<std::string>& argv, unsigned short columns, const std::vector<std::string>& env = {},
                  int timeoutMs = 20000);

/// The environment of a Russian desktop: its locale, compiled into a folder of the tests' own, and the C
/// library's Russian messages, so that a program's texts can be checked for keeping one language. Empty when
/// the locale cannot be made here (no localedef, no Russian locale sources or messages).
const std::vector<std::string>& RussianLocale();

/// A loopback port that was free a moment ago.
std::uint16_t FreePort();
/// n distinct loopback ports that were free a moment ago.
std::vector<std::uint16_t> FreePorts(std::size_t n);

/// One rule of App.ini as the tests write it: its six fields (the colour 0) and more keys after them.
struct IniRule {
    std::uint16_t Port1 = 0;
    std::string Host1;  // empty: socket 1 listens
    std::uint16_t Port2 = 0;
    std::string Host2;  // empty: socket 2 listens
    std::string Extra;  // more keys, each line ending in CR LF
    bool AsHex = false;
};
/// App.ini's text for these rules, as the program writes it.
std::string IniText(const std::vector<IniRule>& rules);

/// Two clients joined through a listen-listen rule: each side's bytes reach the other.
struct Joined {
    Client A, B;
    /// Whether what reaches B from A, and then back from B to A.
    bool Carries(const std::string& what);
};
/// Connects A to p1 and B to p2 (each once its port listens) and waits until first, sent by A, reaches B
/// (the pair joins its clients once the second is accepted, so the first bytes may wait for that); with
/// bothWays, until it also comes back from B.
bool Join(Joined& j, std::uint16_t p1, std::uint16_t p2, const std::string& first = "x", bool bothWays = true);

/// A helper program running beside a test, its output in a file; killed at the end.
class Background {
public:
    explicit Background(const std::vector<std::string>& argv);
    ~Background();
    std::string Output() const;
    bool Running();

private:
    TempDir Folder;
    pid_t Pid = -1;
};

class ServiceProcess {
public:
    ServiceProcess();
    ~ServiceProcess();

    /// Why the service cannot be run here with a settings folder of its own (empty when it can).
    static std::string Unusable();

    std::string IniPath() const { return Folder / "config/Pairlane/App.ini"; }
    void WriteIni(const std::string& text) const;
    std::string ReadIni() const;

    /// Starts "pairlane-service --service --socket Socket extra..." and waits until the socket answers.
    bool Start(const std::vector<std::string>& extra = {}, const std::vector<std::string>& prefix = {});
    /// Why the window's program cannot be run here on this process's folders (empty when it can).
    static std::string WindowUnusable();
    /// Starts the window's program instead (offscreen, on the same folders), which serves the control
    /// socket at Socket, the user's socket; waits until the socket answers.
    bool StartWindow();
    pid_t Pid() const { return PidValue; }
    bool Running();
    void Signal(int signo);
    /// Sends SIGTERM and waits up to timeoutMs; the exit status (or -1) and the time it took.
    int Terminate(int timeoutMs, double* ms = nullptr);
    void Kill();
    /// Waits for the end; the exit status, -1 when it did not end within timeoutMs.
    int Wait(int timeoutMs);

    /// One request over the socket, its answer (null when none came).
    control::Json Request(const control::Json& request, int timeoutMs = 5000) const;
    /// "pairlane-service ctl --socket Socket args...".
    Run Ctl(const std::vector<std::string>& args) const;
    /// The same on a terminal of the given width, with env added (COLUMNS, NO_COLOR, ...).
    Run CtlOnTerminal(const std::vector<std::string>& args, unsigned short columns,
                      const std::vector<std::string>& env = {}) const;
    std::string Output() const;
    std::string Errors() const;
    /// Resident memory in KiB.
    long RssKiB() const;

    TempDir Folder;
    std::string Socket;
    std::vector<std::string> Env;

private:
    pid_t PidValue = -1;
};

}  // namespace svctest

/// Skips the test when the service's program cannot run here (ServiceProcess::Unusable says why).
#define SKIP_IF_UNUSABLE()                                              \
    do {                                                                \
        std::string why = svctest::ServiceProcess::Unusable();          \
        if (!why.empty()) GTEST_SKIP() << why;                          \
    } while (0)
