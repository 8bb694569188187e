// Deadlines and waiting for a condition, as every test program that talks to threads or sockets needs.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

using SteadyClock = std::chrono::steady_clock;

/// The moment ms milliseconds from now.
inline SteadyClock::time_point After(int ms) { return SteadyClock::now() + std::chrono::milliseconds(ms); }

/// Whole milliseconds left until deadline, 0 once it has passed.
inline int MsLeft(SteadyClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

/// Waits until pred() holds, looking every pollMs; false when timeoutMs passed first.
template <class Pred>
bool Eventually(Pred pred, int timeoutMs = 5000, int pollMs = 1) {
    const auto deadline = After(timeoutMs);
    while (!pred()) {
        if (MsLeft(deadline) == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return true;
}

}  // namespace testsupport
