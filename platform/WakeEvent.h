// A wake-up signal between threads over an eventfd, usable in poll().
#pragma once

#include <atomic>

namespace platform {

/// Level-style event: Signal() makes Fd() readable and sets a flag until Drain(). Any thread may
/// signal. A thread's cancel token may use its owner's event as its own (one descriptor for both): a
/// wait that is not about the event then empties the descriptor but leaves the flag, so the owner's
/// next wait (Wait, WaitForWake, or Pending first) still sees the signal.
class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    void Signal();
    /// Clears the flag and empties the descriptor.
    void Drain();
    /// Empties the descriptor only; the flag stays (for waits that are not about this event).
    void Quiet();
    /// Whether a signal has come since the last Drain.
    bool Pending() const { return Flag.load(std::memory_order_acquire); }
    /// Waits until signalled or timeoutMs passes (-1: no limit); drains; true when signalled.
    bool Wait(int timeoutMs);
    int Fd() const { return FdValue; }

private:
    int FdValue = -1;
    std::atomic<bool> Flag{false};
};

}  // namespace platform
