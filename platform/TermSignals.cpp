// The termination signals turned into a readable descriptor (a self-pipe).
#include "TermSignals.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "Exception.h"

namespace platform {

namespace {

// Turns SIGTERM and SIGINT into bytes on a non-blocking pipe, so that ordinary code can wait for
// them on a descriptor. The handler writes the signal's number and Drain reads it back. A signal
// handler receives no object pointer, so the write end is kept here, and the latest instance
// constructed sets it.
volatile sig_atomic_t PipeWriteFd = -1;

// Async-signal-safe: one write of one byte; a full pipe already says "a signal came".
extern "C" void OnTermSignal(int signo) {
    // The write may change errno, and the interrupted code may be about to test its own value.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    const int fd = PipeWriteFd;
    if (fd >= 0) {
        ssize_t ignored = ::write(fd, &byte, 1);
        (void)ignored;
    }
    errno = savedErrno;
}

void SetAction(int signo, void (*handler)(int)) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signo, &action, nullptr);
}

}  // namespace

TermSignals::TermSignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw Exception(std::string("Cannot create the signal pipe: ") + std::strerror(errno));
    ReadFd = fds[0];
    WriteFd = fds[1];
    // Set before the handlers are installed, so the first signal already finds the pipe.
    PipeWriteFd = WriteFd;
    SetAction(SIGTERM, OnTermSignal);
    SetAction(SIGINT, OnTermSignal);
    Installed = true;
}

TermSignals::~TermSignals() {
    // The handlers go first, so that no later signal writes to a closed descriptor.
    RestoreDefaults();
    PipeWriteFd = -1;
    ::close(ReadFd);
    ::close(WriteFd);
}

int TermSignals::Drain() {
    int last = 0;
    unsigned char buf[64];
    for (;;) {
        const ssize_t n = ::read(ReadFd, buf, sizeof buf);
        if (n > 0) {
            // The newest signal wins: bytes 2 then 15 give 15, and an empty pipe gives 0.
            last = buf[n - 1];
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return last;
    }
}

void TermSignals::RestoreDefaults() {
    if (!Installed) return;
    SetAction(SIGTERM, SIG_DFL);
    SetAction(SIGINT, SIG_DFL);
    Installed = false;
}

}  // namespace platform
