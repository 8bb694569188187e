// The TCP server component: a listening socket on an I/O loop that serves one client at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>

#include "IoLoop.h"
#include "MString.h"
#include "TcpIOHandler.h"

/// The connection of one served client.
class TIdTCPConnection {
public:
    TIdIOHandler* IOHandler = nullptr;  // owned by the context
};

/// The remote end of one served client.
class TIdSocketHandle {
public:
    MString PeerIP;
    std::uint16_t PeerPort = 0;
};

/// What the server's events receive for one client: its connection (which owns the socket) and its
/// address.
class TIdContext {
public:
    TIdContext(int fd, const std::string& peerIp, std::uint16_t peerPort);
    TIdContext(const TIdContext&) = delete;
    TIdContext& operator=(const TIdContext&) = delete;

    TIdTCPConnection* Connection = &ConnectionValue;
    TIdSocketHandle* Binding = &BindingValue;

private:
    std::unique_ptr<TIdIOHandler> Handler;
    TIdTCPConnection ConnectionValue;
    TIdSocketHandle BindingValue;
};

/// A listening TCP server whose accepting runs on an I/O loop (Loop, set before activation). One
/// client is served at a time: a client arriving while one is held is accepted and closed at once,
/// unless OnReplace is set. Every event runs on the loop's thread.
class TIdTCPServer : public platform::IoWatcher {
public:
    using TIdServerThreadEvent = std::function<void(TIdContext*)>;

    TIdTCPServer();
    /// Deactivates first (on the loop, waiting for it when called elsewhere).
    ~TIdTCPServer() override;
    TIdTCPServer(const TIdTCPServer&) = delete;
    TIdTCPServer& operator=(const TIdTCPServer&) = delete;

    /// Whether the server listens. Any thread.
    bool Active() const { return ListenFd.load(std::memory_order_acquire) >= 0; }
    /// True: listens on DefaultPort on every local address (or BindAddress), raising Exception when the
    /// port cannot be taken, and starts accepting on Loop (a queued task: clients that come meanwhile
    /// wait in the listen queue). The owner's thread, with Loop held. False: Stop on the loop, waiting
    /// for it when called elsewhere.
    void SetActive(bool value);
    /// Stops listening and ends the served client (OnDisconnect runs). The loop's thread only.
    void Stop();
    /// The port actually listened on (DefaultPort, or the one the system chose for port 0).
    std::uint16_t BoundPort() const { return BoundPortValue; }
    /// The served client's connection is over: OnDisconnect runs, the connection is closed, and the
    /// next client is served. The loop's thread only.
    void EndClient();
    /// The served client, or null. The loop's thread only.
    TIdContext* Client() const { return Served.get(); }
    /// The served client's address (as OnCheckPeer gets a newcomer's); false when none is served or
    /// its address cannot be read. The loop's thread only.
    bool ClientAddress(sockaddr_storage& peer) const;

    platform::IoLoop* Loop = nullptr;   // not owned; where accepting and every event runs
    TIdServerThreadEvent OnConnect;     // a client's connection has begun
    TIdServerThreadEvent OnDisconnect;  // a client's connection has ended
    TIdServerThreadEvent OnExecute;     // serve the client's connection (right after OnConnect)
    /// A waiting client could not be taken for lack of descriptors or memory; runs once until a client
    /// is taken again, with the system's text. The server retries after growing pauses meanwhile.
    std::function<void(const MString&)> OnAcceptShortage;
    /// The listening socket could not be watched: the server does not accept; the text says why.
    std::function<void(const MString&)> OnListenFailure;
    std::uint16_t DefaultPort = 0;
    int MaxConnections = 0;  // one client is served at a time whatever the value
    std::string BindAddress; // empty: every local address; else one IPv4 or IPv6 literal
    int KeepAlive = 0;       // seconds of silence before keepalive probes on a served client; 0: off
    /// Asked for every client about to be served, with its address; false closes that client at once
    /// (nothing sent or read, no event). Unset: everyone is served.
    std::function<bool(const sockaddr* peer)> OnCheckPeer;
    /// When set, a client arriving while one is served (and let in by OnCheckPeer) takes the served
    /// client's place: OnReplace runs with the held client's context and the newcomer's address, then
    /// OnDisconnect for the held client, which is closed, then the newcomer is served. Unset: newcomers
    /// are turned away.
    std::function<void(const TIdContext* held, const std::string& ip, std::uint16_t port)> OnReplace;
    /// A newcomer turned away because a client is held (OnReplace unset): told with the held client's
    /// context and the newcomer's address, after the newcomer was closed.
    std::function<void(const TIdContext* held, const std::string& ip, std::uint16_t port)> OnTurnAway;

    /// The loop's call for the listening socket.
    void OnReady(unsigned events) override;

private:
    void Accept();
    bool Admitted(int fd);
    void Serve(int fd, const std::string& peerIp, std::uint16_t peerPort);
    void Shortage(int error);
    void EndServed();
    void CloseListening();

    std::atomic<int> ListenFd{-1};   // written by the owner's thread (activation) and the loop (Stop)
    std::uint16_t BoundPortValue = 0;
    // The loop's own from here on.
    bool Watched = false;
    std::unique_ptr<TIdContext> Served;  // the served client
    int PauseMs = 0;                      // the current pause after a shortage; 0: none
    platform::IoLoop::TimerId PauseTimer = 0;
};
