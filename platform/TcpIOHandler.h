// The I/O handler of one TCP connection: the bulk operations the relay's loops use, and the per-byte
// operations of the original pump.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// One connected, non-blocking socket, owned from its accept or connect to its close. One thread at a
/// time uses it: the I/O loop that serves it (the hand-over from the thread that made it orders their
/// uses); Connected may be read from any thread.
class TIdIOHandler {
public:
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
    /// input buffer. Blocks: not for an I/O loop.
    void CheckForDataOnSource(int ATimeout);
    /// Removes and returns the first byte of the input buffer; raises Exception when it is empty.
    std::uint8_t ReadByte();
    /// From now on Write collects bytes instead of sending them.
    void WriteBufferOpen();
    /// Appends one byte to the collected output (sends it at once when not collecting).
    void Write(std::uint8_t AValue);
    /// Sends everything collected, waiting until the socket took it all, and stops collecting.
    /// Raises Exception when the send fails (collecting has stopped all the same). Blocks.
    void WriteBufferClose();

    /// Reads at most max bytes of what has arrived (the input buffer first) into dst without
    /// waiting; returns how many. The end of the stream is reported by a later call that returns 0
    /// and leaves Connected false, never together with bytes; Broken then tells a reset from an end.
    std::size_t ReadAvailable(std::uint8_t* dst, std::size_t max);
    /// Sends as much of data as the socket takes now; returns that count. Raises Exception when the
    /// connection is broken.
    std::size_t WriteAvailable(const std::uint8_t* data, std::size_t n);
    /// Whether the connection ended by a reset (or was given up by keepalive) rather than by the far
    /// end's orderly end of sending.
    bool Broken() const { return BrokenFlag; }
    /// The text of what broke the connection ("Connection reset by peer"); empty while not Broken.
    const std::string& BrokenText() const { return BrokenReason; }
    /// Ends the sending direction only (the remote side reads the end of the stream); reading goes on.
    /// Whoever sends to the connection calls it, once nothing more is to be sent.
    void ShutdownWrite();
    /// Shuts the connection down; Connected becomes false. The descriptor stays until destruction.
    void Close();
    /// The socket's descriptor.
    int Fd() const { return FdValue; }

private:
    void SeeEnd(std::ptrdiff_t result, int error);

    int FdValue;
    std::atomic<bool> ConnectedFlag{true};
    bool EndSeen = false;
    bool BrokenFlag = false;
    std::string BrokenReason;
    bool ShutDown = false;
    std::vector<std::uint8_t> InputBuffer;
    std::size_t InputPos = 0;
    bool Collecting = false;
    std::vector<std::uint8_t> OutputBuffer;
};
