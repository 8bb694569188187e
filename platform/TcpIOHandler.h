// The I/O handler of one TCP connection: the per-byte operations of the original pump and bulk ones.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "WakeEvent.h"

/// One connected, non-blocking socket. One thread at a time uses it: the thread that made it, or the
/// I/O loop it has been handed to (the hand-over orders their uses); Connected may be read from any
/// thread.
class TIdIOHandler {
public:
    /// What WaitFor found.
    static constexpr unsigned Readable = 1, Writable = 2, Woken = 4;

    /// Takes over a connected socket.
    explicit TIdIOHandler(int fd);
    /// Closes the socket.
    ~TIdIOHandler();
    TIdIOHandler(const TIdIOHandler&) = delete;
    TIdIOHandler& operator=(const TIdIOHandler&) = delete;

    /// True when no received byte waits in the input buffer; never blocks.
    bool InputBufferIsEmpty() const;
    /// Notices a connection the remote side has closed and closes the handler; raises Exception
    /// "Connection Closed Gracefully." only when asked to.
    void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false);
    /// Whether the connection is still open (false once its end has been seen or it was closed).
    bool Connected() const { return ConnectedFlag.load(std::memory_order_acquire); }
    /// Waits at most ATimeout ms for the socket to become readable and moves what arrived into the
    /// input buffer. Cancellable.
    void CheckForDataOnSource(int ATimeout);
    /// Removes and returns the first byte of the input buffer; raises Exception when it is empty.
    std::uint8_t ReadByte();
    /// From now on Write collects bytes instead of sending them.
    void WriteBufferOpen();
    /// Appends one byte to the collected output (sends it at once when not collecting).
    void Write(std::uint8_t AValue);
    /// Sends everything collected, waiting until the socket took it all, and stops collecting.
    /// Raises Exception when the send fails (collecting has stopped all the same). Cancellable.
    void WriteBufferClose();

    /// Reads at most max bytes of what has arrived (the input buffer first) into dst without
    /// waiting; returns how many. The end of the stream is reported by a later call that returns 0
    /// and leaves Connected false, never together with bytes.
    std::size_t ReadAvailable(std::uint8_t* dst, std::size_t max);
    /// Sends as much of data as the socket takes now; returns that count. Raises Exception when the
    /// connection is broken.
    std::size_t WriteAvailable(const std::uint8_t* data, std::size_t n);
    /// As WriteAvailable; a failure gives -1 instead of raising.
    std::ptrdiff_t TryWriteAvailable(const std::uint8_t* data, std::size_t n);
    /// Waits until the socket is readable (wantRead) or writable (wantWrite), wake is signalled (it is
    /// then drained) or timeoutMs passes; a side listener that becomes ready is served on the way.
    /// Returns Readable | Writable | Woken bits, 0 on time-out. Cancellable.
    unsigned WaitFor(bool wantRead, bool wantWrite, platform::WakeEvent* wake, int timeoutMs);
    /// A further descriptor watched by WaitFor: when readable, onReady(context) runs on this thread.
    void SetSideListener(int fd, void (*onReady)(void*), void* context);
    /// Leaves the side listener out of WaitFor for ms milliseconds (it could not be served for now).
    void PauseSideListener(int ms);
    /// Ends the sending direction only (the remote side reads the end of the stream); reading goes on.
    /// Whoever sends to the connection calls it, once nothing more is to be sent.
    void ShutdownWrite();
    /// Shuts the connection down; Connected becomes false. The descriptor stays until destruction,
    /// so a sender on another thread never writes to a reused descriptor.
    void Close();
    /// The socket's descriptor.
    int Fd() const { return FdValue; }

private:
    int FdValue;
    std::atomic<bool> ConnectedFlag{true};
    bool EndSeen = false;
    bool ShutDown = false;
    std::vector<std::uint8_t> InputBuffer;
    std::size_t InputPos = 0;
    bool Collecting = false;
    std::vector<std::uint8_t> OutputBuffer;
    int SideFd = -1;
    void (*SideReady)(void*) = nullptr;
    void* SideContext = nullptr;
    std::int64_t SidePausedUntilMs = 0;  // steady clock
};
