// The program itself as a child process: its own settings folder, started headless, ended by signal.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "Probe.h"

namespace rel {

/// One run of the program with a settings folder of its own ($XDG_CONFIG_HOME in a temporary folder),
/// the offscreen window platform and its output kept in a file. Killed and cleaned up on destruction.
class AppProcess {
public:
    AppProcess();
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    /// Why the program cannot be run here (empty when it can): no binary, or a shared settings folder
    /// that would be used instead of this run's own.
    static std::string Unusable();

    /// Where the program reads and writes App.ini in this run.
    std::string IniPath() const;
    void WriteIni(const std::string& text) const;
    std::string ReadIni() const;

    /// Starts the program; false when it could not be started.
    bool Start();
    /// When above 0, the program starts with this soft limit of open descriptors.
    long DescriptorSoftLimit = 0;
    pid_t Pid() const { return PidValue; }
    /// Whether it still runs.
    bool Running();
    /// What the process holds now.
    ProcessSample Sample() const { return SampleProcess(PidValue); }

    /// How the program ended.
    struct Ending {
        bool Ended = false;   // within the time given
        bool Exited = false;  // by returning from main (else by a signal)
        int Status = -1;      // exit status, or the signal's number
        double Ms = 0;        // from the signal to the end
    };
    /// Sends SIGTERM (as a closing window manager would) and waits up to timeoutMs for the end.
    Ending Terminate(int timeoutMs);
    /// Ends it with SIGKILL, if it still runs.
    void Kill();
    /// The program's standard output and error so far (the last 4000 characters).
    std::string Output() const;

private:
    bool Reap(int timeoutMs);

    std::string Folder;
    pid_t PidValue = -1;
    bool Reaped = true;
    int WaitStatus = 0;
};

}  // namespace rel
