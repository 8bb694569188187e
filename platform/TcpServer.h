// The TCP server component: listens on a port and serves one client at a time on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>

#include "MString.h"
#include "TcpIOHandler.h"

namespace platform {
class OsThread;
}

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

/// What the server's events receive for one client; lives on the serving thread.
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

/// A listening TCP server. One thread listens and serves: while a client is served, a further
/// client is accepted and closed at once, with no event, unless OnReplace is set. Events run on that
/// thread; Active is set by the owner's thread.
class TIdTCPServer {
public:
    using TIdServerThreadEvent = std::function<void(TIdContext*)>;

    TIdTCPServer();
    /// Deactivates first.
    ~TIdTCPServer();
    TIdTCPServer(const TIdTCPServer&) = delete;
    TIdTCPServer& operator=(const TIdTCPServer&) = delete;

    /// Whether the server listens.
    bool Active() const { return ListenFd >= 0; }
    /// True: listen on DefaultPort on every local address and start serving, raising Exception when
    /// the port cannot be taken. False: stop listening, end the client's connection (OnDisconnect runs)
    /// and wait for the serving thread to finish.
    void SetActive(bool value);
    /// The port actually listened on (DefaultPort, or the one the system chose for port 0).
    std::uint16_t BoundPort() const { return BoundPortValue; }

    TIdServerThreadEvent OnConnect;     // a client's connection has begun
    TIdServerThreadEvent OnDisconnect;  // a client's connection has ended (also through an exception)
    TIdServerThreadEvent OnExecute;     // called again and again while the connection is open
    /// A waiting client could not be taken for lack of descriptors or memory; runs once until a client
    /// is taken again, with the system's text. The server retries after growing pauses meanwhile.
    std::function<void(const MString&)> OnAcceptShortage;
    /// When set before activation, the serving thread's cancel token uses this event (which must outlive
    /// the server) instead of a descriptor of its own.
    platform::WakeEvent* ThreadWake = nullptr;
    std::uint16_t DefaultPort = 0;
    int MaxConnections = 0;  // one client is served at a time whatever the value
    std::string BindAddress; // empty: every local address; else one IPv4 or IPv6 literal
    int KeepAlive = 0;       // seconds of silence before keepalive probes on a served client; 0: off
    /// Asked on the serving thread for every client about to be served, with its address; false closes
    /// that client at once (nothing sent or read, no event). Unset: everyone is served.
    std::function<bool(const sockaddr* peer)> OnCheckPeer;
    /// When set, a client arriving while one is served (and let in by OnCheckPeer) takes the served
    /// client's place: OnReplace runs with the held client's context and the newcomer's address, from
    /// within the held client's wait; the handler must then have OnExecute return without waiting again
    /// (and close the held connection). OnDisconnect runs for the held client, then the newcomer is
    /// served. Of several newcomers before the switch the latest wins. Unset: newcomers are refused.
    std::function<void(const TIdContext* held, const std::string& ip, std::uint16_t port)> OnReplace;

private:
    static int Run(void* self);
    static void TurnAway(void* self);
    bool Admitted(int fd);
    void Listen();
    void Serve(int fd, const std::string& peerIp, std::uint16_t peerPort);
    int ShortagePause(int error);

    TIdIOHandler* Served = nullptr;  // the served client's handler; the serving thread's alone
    const TIdContext* ServedContext = nullptr;  // ... and its context
    int Successor = -1;              // a newcomer accepted to replace the served client; serving thread's
    std::string SuccessorIp;
    std::uint16_t SuccessorPort = 0;
    int PauseMs = 0;                 // the current pause after a shortage; 0: none; serving thread's alone
    int ListenFd = -1;
    std::uint16_t BoundPortValue = 0;
    std::unique_ptr<platform::OsThread> Thread;
};
