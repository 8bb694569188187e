// A relay endpoint and the pump that moves its bytes.
#include "cTcpConnection.h"

#include "ChunkLine.h"
#include "Clock.h"
#include "Richlogclass.h"

cTcpConnection::cTcpConnection() = default;

cTcpConnection::~cTcpConnection() = default;

void cTcpConnection::Unlink() {
    cTcpConnection* peer = Peer.load();
    if (!peer) return;
    // Cleared first, then the guard taken: a step that already holds the peer's guard may still use
    // us and is waited for; any later step sees no peer.
    peer->Peer.store(nullptr);
    { std::unique_lock<std::shared_mutex> wait(peer->PeerGuard); }
    peer->Wake.Signal();
    Peer.store(nullptr);
    { std::unique_lock<std::shared_mutex> wait(PeerGuard); }
}

void cTcpConnection::Publish(TIdIOHandler* handler) {
    std::lock_guard<std::mutex> lock(IOGuard);
    CurrentIO = handler;
}

bool cTcpConnection::HasConnection() {
    std::lock_guard<std::mutex> lock(IOGuard);
    return CurrentIO != nullptr;
}

void cTcpConnection::Journal(const MString& text) {
    if (Rule) ReLog.AddLine(Rule->Color, text);
}

void cTcpConnection::ConnectionLost() {
    // The flag first: a sender that stamps after this store sees it and puts the 0 back.
    Lost.store(true);
    if (Rule) Rule->LastActivity.store(0);
}

void cTcpConnection::ConnectionMade() { Lost.store(false); }

void cTcpConnection::Pump(TIdIOHandler* handler) {
    bool progress = false;
    // Read step. Past the limit the socket is left unread, so TCP holds the sender back; the peer's
    // thread wakes us once it has sent our bytes on.
    if (Pending.load(std::memory_order_acquire) <= RxBufferLimit) {
        std::size_t got;
        {
            MAutoLock lock(BufferLock);
            got = handler->ReadAvailable(RxBuffer.PrepareAppend(ReadChunk), ReadChunk);
            RxBuffer.CommitAppend(got);
            Pending.store(RxBuffer.Size(), std::memory_order_release);
        }
        if (got == 0 && !handler->Connected()) {
            ConnectionLost();  // the supervisor rebuilds the pair
            return;
        }
        if (got > 0) {
            progress = true;
            SendAtOnce();
        }
    }
    if (WriteStep(handler)) progress = true;
    if (progress) return;
    bool wantRead = Pending.load(std::memory_order_acquire) <= RxBufferLimit;
    if (handler->WaitFor(wantRead, PeerHasBytes(), &Wake, PumpIdleWaitMs) == 0) {
        MAutoLock lock(BufferLock);
        if (RxBuffer.Empty()) RxBuffer.Release();
    }
}

// Sending the chunk just read from the thread that read it saves a wake-up of the peer's thread on
// another core; what the peer's socket does not take now stays for the peer's thread.
void cTcpConnection::SendAtOnce() {
    std::shared_lock<std::shared_mutex> guard(PeerGuard);
    cTcpConnection* peer = Peer.load();
    if (!peer) return;
    bool left;
    {
        MAutoLock lock(BufferLock);
        {
            std::lock_guard<std::mutex> io(peer->IOGuard);
            if (peer->CurrentIO) peer->SendBytesOf(*this, peer->CurrentIO, false, false);
        }
        left = !RxBuffer.Empty();
    }
    if (left) peer->Wake.Signal();
}

bool cTcpConnection::WriteStep(TIdIOHandler* handler) {
    std::shared_lock<std::shared_mutex> guard(PeerGuard);
    cTcpConnection* peer = Peer.load();
    if (!peer || peer->Pending.load(std::memory_order_acquire) == 0) return false;
    MAutoLock lock(peer->BufferLock);
    return SendBytesOf(*peer, handler, true, true);
}

bool cTcpConnection::PeerHasBytes() {
    std::shared_lock<std::shared_mutex> guard(PeerGuard);
    cTcpConnection* peer = Peer.load();
    return peer && peer->Pending.load(std::memory_order_acquire) > 0;
}

// Sends source's bytes on handler, as many as the socket takes now; this endpoint is the sender, so
// its counter, name and rule apply. The caller holds source.BufferLock.
bool cTcpConnection::SendBytesOf(cTcpConnection& source, TIdIOHandler* handler, bool raise, bool wakeSource) {
    std::size_t held = source.RxBuffer.Size();
    if (held == 0) return false;
    std::size_t sent;
    if (raise) {
        sent = handler->WriteAvailable(source.RxBuffer.Data(), held);
    } else {
        std::ptrdiff_t r = handler->TryWriteAvailable(source.RxBuffer.Data(), held);
        sent = r > 0 ? static_cast<std::size_t>(r) : 0;  // a failure is left to this endpoint's own thread
    }
    if (sent == 0) return false;
    if (SentCounter) SentCounter->fetch_add(static_cast<std::uint32_t>(sent), std::memory_order_relaxed);
    MString line;
    bool withLine = Rule && !ReLog.QueueFull();
    if (withLine) line = ChunkLine(source.GetName(), GetName(), source.RxBuffer.Data(), sent, Rule->AsHex);
    source.RxBuffer.Consume(sent);
    source.Pending.store(source.RxBuffer.Size(), std::memory_order_release);
    if (Rule) {
        Rule->LastActivity.store(Now());
        // A pump that has just found either connection ended asked for a rebuild with a 0, which a
        // chunk whose send returned before must not cancel.
        if (Lost.load() || source.Lost.load()) Rule->LastActivity.store(0);
        if (withLine)
            ReLog.AddLine(Rule->Color, std::move(line));
        else
            ReLog.CountLeftOut(ChunkLineBytes(source.GetName(), GetName(), sent, Rule->AsHex));
    }
    if (wakeSource && held > RxBufferLimit && source.RxBuffer.Size() <= RxBufferLimit) source.Wake.Signal();
    return true;
}
