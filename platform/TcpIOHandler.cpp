// The I/O handler of one TCP connection.
#include "TcpIOHandler.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "Exception.h"
#include "NetSocket.h"

// Moves bytes over one non-blocking socket in two ways: one at a time through an input and an
// output buffer, or in bulk between the socket and the caller's memory. Both ways of reading share
// the input buffer, whose bytes go out first, and EndSeen, which notes the end of the stream while
// earlier bytes may still wait. ConnectedFlag turns false later, once that end is reported or the
// handler is closed. WaitFor lets a bulk caller block between transfers.
TIdIOHandler::TIdIOHandler(int fd) : FdValue(fd) {}

TIdIOHandler::~TIdIOHandler() { platform::CloseSocket(FdValue); }

bool TIdIOHandler::InputBufferIsEmpty() const { return InputPos >= InputBuffer.size(); }

void TIdIOHandler::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
    if (Connected()) {
        // Unread bytes hold the close back unless AIgnoreBuffer is set, so a caller can still take
        // what arrived before the end.
        if (!EndSeen && (AIgnoreBuffer || InputBufferIsEmpty())) EndSeen = platform::PeekClosed(FdValue);
        if (EndSeen && (AIgnoreBuffer || InputBufferIsEmpty())) Close();
    }
    if (!Connected() && ARaiseExceptionIfDisconnected) throw Exception("Connection Closed Gracefully.");
}

void TIdIOHandler::CheckForDataOnSource(int ATimeout) {
    if (!Connected() || EndSeen) return;
    if (!(platform::WaitSocket(FdValue, true, false, ATimeout) & (POLLIN | POLLHUP | POLLERR))) return;
    if (InputPos > 0 && InputPos >= InputBuffer.size()) {
        InputBuffer.clear();
        InputPos = 0;
    }
    std::uint8_t chunk[16384];
    for (;;) {
        int error = 0;
        std::ptrdiff_t r = platform::RecvSome(FdValue, chunk, sizeof chunk, &error);
        if (r == platform::RecvWouldBlock) return;
        if (r <= 0) {
            SeeEnd(r, error);
            return;
        }
        InputBuffer.insert(InputBuffer.end(), chunk, chunk + r);
        if (static_cast<std::size_t>(r) < sizeof chunk) return;
    }
}

std::uint8_t TIdIOHandler::ReadByte() {
    if (InputBufferIsEmpty()) throw Exception("The input buffer is empty");
    std::uint8_t b = InputBuffer[InputPos++];
    if (InputPos >= InputBuffer.size()) {
        InputBuffer.clear();
        InputPos = 0;
    }
    return b;
}

void TIdIOHandler::WriteBufferOpen() {
    Collecting = true;
    OutputBuffer.clear();
}

void TIdIOHandler::Write(std::uint8_t AValue) {
    if (Collecting) {
        OutputBuffer.push_back(AValue);
        return;
    }
    std::size_t sent = 0;
    while (sent < 1) {
        sent = WriteAvailable(&AValue, 1);
        // Nothing was taken because the socket is full, so wait without a time limit until it is
        // writable.
        if (sent == 0) platform::WaitSocket(FdValue, false, true, -1);
    }
}

void TIdIOHandler::WriteBufferClose() {
    std::vector<std::uint8_t> out;
    // The bytes are moved out and collecting ends before the first send, so an exception below
    // leaves an empty buffer and no collecting mode.
    out.swap(OutputBuffer);
    Collecting = false;
    std::size_t done = 0;
    while (done < out.size()) {
        std::size_t sent = WriteAvailable(out.data() + done, out.size() - done);
        // Of 10 bytes with 6 taken, the next round offers the 4 from offset 6.
        done += sent;
        if (sent == 0) platform::WaitSocket(FdValue, false, true, -1);
    }
}

std::size_t TIdIOHandler::ReadAvailable(std::uint8_t* dst, std::size_t max) {
    std::size_t total = 0;
    if (!InputBufferIsEmpty()) {
        total = std::min(max, InputBuffer.size() - InputPos);
        std::memcpy(dst, InputBuffer.data() + InputPos, total);
        InputPos += total;
        if (InputPos >= InputBuffer.size()) {
            InputBuffer.clear();
            InputPos = 0;
        }
    }
    if (!Connected()) return total;
    if (EndSeen) {
        if (total == 0) ConnectedFlag.store(false, std::memory_order_release);
        return total;
    }
    while (total < max) {
        std::size_t want = max - total;
        int error = 0;
        std::ptrdiff_t r = platform::RecvSome(FdValue, dst + total, want, &error);
        if (r == platform::RecvWouldBlock) break;
        if (r <= 0) {
            // The end goes to a call of its own, so that the bytes before it are relayed first.
            SeeEnd(r, error);
            if (total == 0) ConnectedFlag.store(false, std::memory_order_release);
            break;
        }
        total += static_cast<std::size_t>(r);
        if (static_cast<std::size_t>(r) < want) break;  // drained; skip the recv that would say so
    }
    return total;
}

std::size_t TIdIOHandler::WriteAvailable(const std::uint8_t* data, std::size_t n) {
    if (ShutDown) throw Exception("Not connected.");
    return platform::SendSome(FdValue, data, n);
}

void TIdIOHandler::SeeEnd(std::ptrdiff_t result, int error) {
    EndSeen = true;
    if (result == platform::RecvBroken) {
        BrokenFlag = true;
        BrokenReason = platform::ErrorText(error);
    }
}

void TIdIOHandler::ShutdownWrite() {
    // ShutDown stays false here, so reading goes on and a later Close still shuts down both
    // directions.
    if (!ShutDown) ::shutdown(FdValue, SHUT_WR);
}

void TIdIOHandler::Close() {
    // Repeated calls shut the socket down once; the descriptor itself is closed by the destructor.
    if (!ShutDown) platform::ShutdownSocket(FdValue);
    ShutDown = true;
    ConnectedFlag.store(false, std::memory_order_release);
}
