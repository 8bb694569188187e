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
    bool more = false;  // the read took all it asked for, so the socket may hold more at once
    // Read step. Past the limit the socket is left unread, so TCP holds the sender back; the peer's
    // thread wakes us once it has sent our bytes on.
    const std::size_t held = Pending.load(std::memory_order_acquire);
    if (held <= RxBufferLimit) {
        const std::size_t got = held == 0 ? ReadShort(handler, more) : ReadIntoBuffer(handler, more);
        if (got == 0 && !handler->Connected()) {
            ConnectionLost();  // the supervisor rebuilds the pair
            return;
        }
    }
    WriteStep(handler);
    if (more) return;
    // A read that took less than it asked for has emptied the socket: the wait comes next, not
    // another read that would only find nothing. An idle pump holds no buffer storage.
    if (RxBuffer.StorageSize() != 0) {  // only this thread changes the storage
        MAutoLock lock(BufferLock);
        if (RxBuffer.Empty()) RxBuffer.Release();
    }
    const bool wantRead = Pending.load(std::memory_order_acquire) <= RxBufferLimit;
    handler->WaitFor(wantRead, PeerHasBytes(), &Wake, PumpIdleWaitMs);
}

// With nothing of ours waiting, the bytes are read onto the stack and sent from there on the peer's
// socket by this thread; only what that socket does not take now is kept in RxBuffer for the peer's
// thread. Nobody else sends for us meanwhile: the peer's thread only sends what RxBuffer holds.
std::size_t cTcpConnection::ReadShort(TIdIOHandler* handler, bool& more) {
    std::uint8_t scratch[ShortRead];
    const std::size_t got = handler->ReadAvailable(scratch, sizeof scratch);
    if (got == 0) return 0;
    if (got == sizeof scratch) {
        // A long chunk: the rest of it joins these bytes in RxBuffer and is sent from there.
        std::size_t rest;
        {
            MAutoLock lock(BufferLock);
            RxBuffer.Append(scratch, got);
            rest = handler->ReadAvailable(RxBuffer.PrepareAppend(ReadChunk - got), ReadChunk - got);
            RxBuffer.CommitAppend(rest);
            Pending.store(RxBuffer.Size(), std::memory_order_release);
        }
        more = got + rest == ReadChunk;
        SendAtOnce();
        return got + rest;
    }
    std::shared_lock<std::shared_mutex> guard(PeerGuard);
    cTcpConnection* peer = Peer.load();
    std::size_t sent = 0;
    if (peer) {
        std::lock_guard<std::mutex> io(peer->IOGuard);
        if (peer->CurrentIO) {
            const std::ptrdiff_t r = peer->CurrentIO->TryWriteAvailable(scratch, got);
            // A failure is left to the peer's own thread, which finds its connection broken.
            if (r > 0) {
                sent = static_cast<std::size_t>(r);
                peer->Delivered(*this, scratch, sent);
            }
        }
    }
    if (sent < got) {
        {
            MAutoLock lock(BufferLock);
            RxBuffer.Append(scratch + sent, got - sent);
            Pending.store(RxBuffer.Size(), std::memory_order_release);
        }
        if (peer) peer->Wake.Signal();
    }
    return got;
}

std::size_t cTcpConnection::ReadIntoBuffer(TIdIOHandler* handler, bool& more) {
    std::size_t got;
    {
        MAutoLock lock(BufferLock);
        got = handler->ReadAvailable(RxBuffer.PrepareAppend(ReadChunk), ReadChunk);
        RxBuffer.CommitAppend(got);
        Pending.store(RxBuffer.Size(), std::memory_order_release);
    }
    more = got == ReadChunk;
    if (got > 0) SendAtOnce();
    return got;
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
    const std::size_t held = source.RxBuffer.Size();
    if (held == 0) return false;
    std::size_t sent;
    if (raise) {
        sent = handler->WriteAvailable(source.RxBuffer.Data(), held);
    } else {
        std::ptrdiff_t r = handler->TryWriteAvailable(source.RxBuffer.Data(), held);
        sent = r > 0 ? static_cast<std::size_t>(r) : 0;  // a failure is left to this endpoint's own thread
    }
    if (sent == 0) return false;
    Delivered(source, source.RxBuffer.Data(), sent);
    source.RxBuffer.Consume(sent);
    // Published only after the line is queued: the owner sends its next bytes itself only once it
    // sees nothing waiting, and their line must come after this one.
    source.Pending.store(source.RxBuffer.Size(), std::memory_order_release);
    if (wakeSource && held > RxBufferLimit && source.RxBuffer.Size() <= RxBufferLimit) source.Wake.Signal();
    return true;
}

// Counts, stamps and journals sent bytes that source received; this endpoint sent them.
void cTcpConnection::Delivered(cTcpConnection& source, const std::uint8_t* data, std::size_t sent) {
    if (SentCounter) SentCounter->fetch_add(static_cast<std::uint32_t>(sent), std::memory_order_relaxed);
    if (!Rule) return;
    Rule->LastActivity.store(Now());
    // A pump that has just found either connection ended asked for a rebuild with a 0, which a chunk
    // whose send returned before must not cancel.
    if (Lost.load() || source.Lost.load()) Rule->LastActivity.store(0);
    if (!ReLog.QueueFull())
        ReLog.AddLine(Rule->Color, ChunkLine(source.Name(), Name(), data, sent, Rule->AsHex));
    else
        ReLog.CountLeftOut(ChunkLineBytes(source.Name(), Name(), sent, Rule->AsHex));
}
