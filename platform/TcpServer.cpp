// The TCP server component over a listening socket and one serving thread.
#include "TcpServer.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include "Exception.h"
#include "NetSocket.h"
#include "Thread.h"

namespace {
constexpr int ListenQueue = 15;
// After an accept fails for lack of descriptors the waiting client keeps the socket readable, so the
// server pauses before it tries again: from 10 ms, doubling up to 1 s.
constexpr int FirstShortagePauseMs = 10;
constexpr int LongestShortagePauseMs = 1000;
}  // namespace

TIdContext::TIdContext(int fd, const std::string& peerIp, std::uint16_t peerPort)
    : Handler(std::make_unique<TIdIOHandler>(fd)) {
    ConnectionValue.IOHandler = Handler.get();
    BindingValue.PeerIP = MString::FromUtf8(peerIp);
    BindingValue.PeerPort = peerPort;
}

TIdTCPServer::TIdTCPServer() = default;

TIdTCPServer::~TIdTCPServer() { SetActive(false); }

void TIdTCPServer::SetActive(bool value) {
    if (value) {
        if (Active()) return;
        int fd = platform::ListenTcp(DefaultPort, ListenQueue, BindAddress);
        BoundPortValue = platform::LocalPort(fd);
        ListenFd = fd;
        try {
            Thread.reset(platform::OsThread::Start(&TIdTCPServer::Run, this, false, ThreadWake));
        } catch (...) {
            Thread.reset();  // no descriptor for the thread's token
        }
        if (!Thread) {
            platform::CloseSocket(ListenFd);
            ListenFd = -1;
            throw Exception("Could not start the server thread");
        }
        return;
    }
    if (Thread) {
        // The serving thread's every wait watches its cancel token, so it leaves at once: it ends the
        // client (OnDisconnect runs) and returns.
        Thread->Terminate(0);
        Thread.reset();
    }
    if (ListenFd >= 0) platform::CloseSocket(ListenFd);
    ListenFd = -1;
    if (Successor >= 0) platform::CloseSocket(Successor);  // the thread stopped before it served it
    Successor = -1;
}

int TIdTCPServer::Run(void* self) {
    static_cast<TIdTCPServer*>(self)->Listen();
    return 0;
}

void TIdTCPServer::Listen() {
    for (;;) {
        if (Successor >= 0) {
            // A newcomer took the place of the client served until now: it is served at once.
            const int fd = Successor;
            Successor = -1;
            platform::SetKeepAlive(fd, KeepAlive);
            Serve(fd, SuccessorIp, SuccessorPort);
            continue;
        }
        pollfd p{ListenFd, POLLIN, 0};
        platform::PollCancellable(&p, 1, -1);
        std::string ip;
        std::uint16_t port = 0;
        int error = 0;
        int fd = platform::AcceptTcp(ListenFd, &ip, &port, &error);
        if (fd < 0) {
            if (error == EAGAIN || error == EWOULDBLOCK) continue;  // the client left before we took it
            platform::SleepMs(platform::IsResourceShortage(error) ? ShortagePause(error) : 5);
            continue;
        }
        PauseMs = 0;
        if (!Admitted(fd)) {
            platform::CloseSocket(fd);
            continue;
        }
        platform::SetKeepAlive(fd, KeepAlive);
        Serve(fd, ip, port);
    }
}

bool TIdTCPServer::Admitted(int fd) {
    if (!OnCheckPeer) return true;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    return OnCheckPeer(reinterpret_cast<const sockaddr*>(&peer));
}

// The first shortage of a run is reported; each one pauses longer, up to the longest pause.
int TIdTCPServer::ShortagePause(int error) {
    if (PauseMs == 0) {
        PauseMs = FirstShortagePauseMs;
        if (OnAcceptShortage) OnAcceptShortage(MString::FromUtf8(platform::ErrorText(error)));
    } else {
        PauseMs = std::min(PauseMs * 2, LongestShortagePauseMs);
    }
    return PauseMs;
}

void TIdTCPServer::TurnAway(void* self) {
    auto* server = static_cast<TIdTCPServer*>(self);
    for (;;) {
        int error = 0;
        std::string ip;
        std::uint16_t port = 0;
        int fd = platform::AcceptTcp(server->ListenFd, &ip, &port, &error);
        if (fd < 0) {
            // The extra client cannot even be taken to be closed: listen again after a pause.
            if (platform::IsResourceShortage(error) && server->Served)
                server->Served->PauseSideListener(server->ShortagePause(error));
            return;
        }
        server->PauseMs = 0;
        if (server->OnReplace && server->ServedContext && server->Admitted(fd)) {
            if (server->Successor >= 0) platform::CloseSocket(server->Successor);  // the latest newcomer wins
            server->Successor = fd;
            server->SuccessorIp = ip;
            server->SuccessorPort = port;
            server->OnReplace(server->ServedContext, ip, port);
            continue;
        }
        platform::CloseSocket(fd);
    }
}

void TIdTCPServer::Serve(int fd, const std::string& peerIp, std::uint16_t peerPort) {
    TIdContext context(fd, peerIp, peerPort);
    TIdIOHandler* handler = context.Connection->IOHandler;
    handler->SetSideListener(ListenFd, &TIdTCPServer::TurnAway, this);
    Served = handler;
    ServedContext = &context;
    struct Forget {
        TIdTCPServer& Server;
        ~Forget() {
            Server.Served = nullptr;
            Server.ServedContext = nullptr;
        }
    } forget{*this};
    bool cancelled = false;
    try {
        if (OnConnect) OnConnect(&context);
        while (OnExecute && handler->Connected()) OnExecute(&context);
    } catch (const platform::ThreadCancelled&) {
        cancelled = true;
    } catch (const std::exception&) {
        // A client whose events raised is ended; OnDisconnect still runs.
    }
    try {
        if (OnDisconnect) OnDisconnect(&context);
    } catch (const platform::ThreadCancelled&) {
        cancelled = true;
    } catch (const std::exception&) {
    }
    handler->Close();
    if (cancelled) throw platform::ThreadCancelled{};
}
