// A wake-up signal between threads over an eventfd.
#include "WakeEvent.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "Exception.h"

namespace platform {

// Pairs an eventfd, which poll can watch, with a flag that outlives Quiet. Signal sets both, Drain
// clears both, and Wait looks at the flag before it polls. Signals do not queue: three before one
// Drain give one wake.
WakeEvent::WakeEvent() {
    FdValue = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FdValue < 0) throw Exception("eventfd failed");
}

WakeEvent::~WakeEvent() {
    if (FdValue >= 0) ::close(FdValue);
}

void WakeEvent::Signal() {
    Flag.store(true, std::memory_order_release);
    std::uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(FdValue, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

void WakeEvent::Drain() {
    // Flag first: a signal landing between the two steps loses its count to Quiet but keeps its
    // flag, so Pending still reports it.
    Flag.store(false, std::memory_order_release);
    Quiet();
}

void WakeEvent::Quiet() {
    std::uint64_t v;
    ssize_t r;
    do {
        r = ::read(FdValue, &v, sizeof v);
    } while (r < 0 && errno == EINTR);
}

bool WakeEvent::Wait(int timeoutMs) {
    if (Pending()) {
        Drain();
        return true;
    }
    pollfd p{FdValue, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
        Drain();
        return true;
    }
    return false;
}

}  // namespace platform
