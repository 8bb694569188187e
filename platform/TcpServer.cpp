// The TCP server component: a listening socket whose clients are accepted on an I/O loop.
#include "TcpServer.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

#include "Exception.h"
#include "NetSocket.h"

namespace {
constexpr int ListenQueue = 15;
// After an accept fails for lack of descriptors the waiting client keeps the socket readable, so the
// server stops watching it for a pause before it tries again: from 10 ms, doubling up to 1 s.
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

TIdTCPServer::~TIdTCPServer() {
    if (!Loop) return;
    if (Loop->IsInLoopThread())
        Stop();
    else if (Active())
        SetActive(false);  // the owner holds the loop while the server listens
}

void TIdTCPServer::SetActive(bool value) {
    if (value) {
        if (Active()) return;
        if (!Loop) throw Exception("The server has no I/O loop");
        const int fd = platform::ListenTcp(DefaultPort, ListenQueue, BindAddress);
        BoundPortValue = platform::LocalPort(fd);
        ListenFd.store(fd, std::memory_order_release);
        Loop->QueueInLoop([this, fd] {
            if (ListenFd.load(std::memory_order_acquire) != fd) return;  // stopped before it began
            try {
                Loop->Watch(fd, this, platform::IoLoop::Readable);
                Watched = true;
            } catch (const Exception& e) {
                if (OnListenFailure) OnListenFailure(e.Message);
            }
        });
        return;
    }
    if (!Loop) return;
    Loop->RunAndWait([this] { Stop(); });
}

void TIdTCPServer::Stop() {
    if (Loop) Loop->AssertInLoopThread();
    if (Served) EndServed();
    CloseListening();
}

void TIdTCPServer::CloseListening() {
    const int fd = ListenFd.load(std::memory_order_acquire);
    if (fd < 0) return;
    if (Watched) Loop->Unwatch(fd);
    Watched = false;
    Loop->Cancel(PauseTimer);
    PauseTimer = 0;
    PauseMs = 0;
    platform::CloseSocket(fd);
    ListenFd.store(-1, std::memory_order_release);
}

void TIdTCPServer::OnReady(unsigned) { Accept(); }

void TIdTCPServer::Accept() {
    Loop->AssertInLoopThread();
    // Every client waiting in the queue is taken in one go (a newcomer to turn away among them).
    for (;;) {
        const int listenFd = ListenFd.load(std::memory_order_relaxed);
        if (listenFd < 0 || PauseTimer != 0) return;
        std::string ip;
        std::uint16_t port = 0;
        int error = 0;
        const int fd = platform::AcceptTcp(listenFd, &ip, &port, &error);
        if (fd < 0) {
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            if (platform::IsResourceShortage(error)) Shortage(error);
            return;  // another failure (the queue was emptied under us): the next readiness tries again
        }
        PauseMs = 0;
        if (!Admitted(fd)) {
            platform::CloseSocket(fd);
            continue;
        }
        if (!Served) {
            Serve(fd, ip, port);
            continue;
        }
        if (!OnReplace) {
            platform::CloseSocket(fd);
            if (OnTurnAway) OnTurnAway(Served.get(), ip, port);
            continue;
        }
        // The newcomer takes the held client's place: the owner lets the held connection go first, so
        // that nothing more goes out on it, and it ends with its line before the newcomer's.
        OnReplace(Served.get(), ip, port);
        if (Served) EndServed();
        Serve(fd, ip, port);
    }
}

bool TIdTCPServer::Admitted(int fd) {
    Loop->AssertInLoopThread();
    if (!OnCheckPeer) return true;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    return OnCheckPeer(reinterpret_cast<const sockaddr*>(&peer));
}

// The first shortage of a run is reported; each one pauses longer, up to the longest pause. The socket
// stays unwatched meanwhile: the waiting client would make it ready again at once.
void TIdTCPServer::Shortage(int error) {
    Loop->AssertInLoopThread();
    if (PauseMs == 0) {
        PauseMs = FirstShortagePauseMs;
        if (OnAcceptShortage) OnAcceptShortage(MString::FromUtf8(platform::ErrorText(error)));
    } else {
        PauseMs = std::min(PauseMs * 2, LongestShortagePauseMs);
    }
    const int fd = ListenFd.load(std::memory_order_relaxed);
    Loop->Change(fd, 0);
    PauseTimer = Loop->RunAfter(PauseMs, [this, fd] {
        PauseTimer = 0;
        if (ListenFd.load(std::memory_order_relaxed) != fd) return;
        Loop->Change(fd, platform::IoLoop::Readable);
        Accept();
    });
}

void TIdTCPServer::Serve(int fd, const std::string& peerIp, std::uint16_t peerPort) {
    Loop->AssertInLoopThread();
    platform::SetKeepAlive(fd, KeepAlive);
    Served = std::make_unique<TIdContext>(fd, peerIp, peerPort);
    TIdContext* context = Served.get();
    if (OnConnect) OnConnect(context);
    // OnConnect may have ended it already (a replaced client's owner closing).
    if (Served.get() == context && OnExecute) OnExecute(context);
}

bool TIdTCPServer::ClientAddress(sockaddr_storage& peer) const {
    Loop->AssertInLoopThread();
    if (!Served) return false;
    peer = sockaddr_storage{};
    socklen_t len = sizeof peer;
    return ::getpeername(Served->Connection->IOHandler->Fd(), reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

void TIdTCPServer::EndClient() {
    Loop->AssertInLoopThread();
    EndServed();
}

void TIdTCPServer::EndServed() {
    Loop->AssertInLoopThread();
    std::unique_ptr<TIdContext> ending = std::move(Served);
    if (!ending) return;
    if (OnDisconnect) OnDisconnect(ending.get());
    ending->Connection->IOHandler->Close();
}
