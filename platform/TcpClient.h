// The TCP client component: one outgoing connection, made on an I/O loop without waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IoLoop.h"
#include "MString.h"
#include "NetSocket.h"
#include "TcpIOHandler.h"

/// An outgoing TCP connection made on an I/O loop (Loop, set before use): Connect starts an attempt
/// and returns; its outcome arrives as OnConnected or OnFailed on the loop's thread. A name is looked
/// up on the resolver's threads, so the loop never waits. Every member runs on the loop's thread.
class TIdTCPClient : public platform::IoWatcher {
public:
    TIdTCPClient();
    /// Gives up an attempt under way and closes an open connection; raises no event.
    ~TIdTCPClient() override;
    TIdTCPClient(const TIdTCPClient&) = delete;
    TIdTCPClient& operator=(const TIdTCPClient&) = delete;

    /// Sets Host and Port, drops any earlier connection and starts connecting: to the first of the
    /// host's addresses that accepts, within ConnectTimeoutMs when set (else the system's time). Raises
    /// Exception for an attempt that cannot even start (port 0, an empty host); every later failure
    /// ("Connection refused", a name not found, "Connection timed out") comes as OnFailed.
    void Connect(const MString& host, std::uint16_t port);
    /// Gives up an attempt under way without an event.
    void Abort();
    /// Whether an attempt is under way.
    bool Attempting() const { return Ticket != nullptr; }
    /// True while the connection is open; false once its end has been seen.
    bool Connected() const { return Handler && Handler->Connected(); }
    /// The connection's I/O handler; null before the first connection and after Drop.
    TIdIOHandler* IOHandler() const { return Handler.get(); }
    /// Closes the connection and raises OnDisconnected.
    void Disconnect();
    /// Closes and forgets the connection without an event (its end has been dealt with).
    void Drop();

    platform::IoLoop* Loop = nullptr;  // not owned
    std::function<void()> OnConnected;
    std::function<void()> OnDisconnected;
    std::function<void(const MString&)> OnFailed;
    MString Host;
    std::uint16_t Port = 0;
    int ConnectTimeoutMs = -1;  // above 0: an attempt that takes longer fails ("Connection timed out")
    int KeepAlive = 0;          // seconds of silence before keepalive probes; 0: off

    /// The loop's call for the socket being connected.
    void OnReady(unsigned events) override;

private:
    struct Attempt;
    void LookedUp(std::vector<platform::NetAddress> addresses, const std::string& error);
    void TryNext();
    void Fail(const std::string& text);
    void EndAttempt();

    std::unique_ptr<TIdIOHandler> Handler;
    // The attempt under way: shared with a look-up still running on the resolver, which finds it
    // cancelled (Client null) once the attempt is given up.
    std::shared_ptr<Attempt> Ticket;
    std::vector<platform::NetAddress> Addresses;
    std::size_t Next = 0;
    int Connecting = -1;  // the socket whose connection is under way
    std::string LastErrorText;  // the last address's failure
    platform::IoLoop::TimerId Deadline = 0;
};
