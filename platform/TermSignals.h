// The termination signals (SIGTERM, SIGINT) turned into a readable descriptor for the main loop.
#pragma once

namespace platform {

/// Catches SIGTERM and SIGINT while it exists and makes Fd() readable when one arrives, so that the
/// main thread can close the window as the operator would. One instance per process; main thread.
class TermSignals {
public:
    TermSignals();
    ~TermSignals();
    TermSignals(const TermSignals&) = delete;
    TermSignals& operator=(const TermSignals&) = delete;

    /// The read end of the signal pipe; readable after a signal arrived.
    int Fd() const { return ReadFd; }
    /// Empties the pipe; returns the last signal number read, 0 when none.
    int Drain();
    /// Gives both signals their default action back, so that a second one ends the process at once.
    void RestoreDefaults();

private:
    int ReadFd = -1;
    int WriteFd = -1;
    bool Installed = false;
};

}  // namespace platform
