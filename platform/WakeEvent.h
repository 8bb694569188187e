// A wake-up signal between threads over an eventfd, usable in poll().
#pragma once

namespace platform {

/// Level-style event: Signal() makes Fd() readable until Drain(). Any thread may signal.
class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    void Signal();
    void Drain();
    /// Waits until signalled or timeoutMs passes (-1: no limit); drains; true when signalled.
    bool Wait(int timeoutMs);
    int Fd() const { return FdValue; }

private:
    int FdValue = -1;
};

}  // namespace platform
