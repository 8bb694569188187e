// The TCP client component: one outgoing connection, made on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "MString.h"
#include "TcpIOHandler.h"

/// An outgoing TCP connection. Used by one thread at a time.
class TIdTCPClient {
public:
    TIdTCPClient();
    /// Closes an open connection; raises no event.
    ~TIdTCPClient();
    TIdTCPClient(const TIdTCPClient&) = delete;
    TIdTCPClient& operator=(const TIdTCPClient&) = delete;

    /// Sets Host and Port, drops any earlier connection and connects, blocking until the connection
    /// is made or has failed (within ConnectTimeoutMs when set, else the system's time; cancellable). Raises OnConnected on success,
    /// Exception on failure ("Connection refused", a name not found, port 0).
    void Connect(const MString& host, std::uint16_t port);
    /// True while the connection is open; false once its end has been seen.
    bool Connected() const { return Handler && Handler->Connected(); }
    /// The connection's I/O handler; null before the first connection.
    TIdIOHandler* IOHandler() const { return Handler.get(); }
    /// Closes the connection and raises OnDisconnected.
    void Disconnect();

    std::function<void()> OnConnected;
    std::function<void()> OnDisconnected;
    MString Host;
    std::uint16_t Port = 0;
    int ConnectTimeoutMs = -1;  // above 0: a connect that takes longer fails ("Connection timed out")
    int KeepAlive = 0;          // seconds of silence before keepalive probes; 0: off

private:
    std::unique_ptr<TIdIOHandler> Handler;
};
