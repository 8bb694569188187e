// A relay endpoint and the pump that moves its bytes.
#include "cTcpConnection.h"

#include "ChunkLine.h"
#include "Exception.h"
#include "Clock.h"
#include "Formats.h"
#include "Thread.h"
#include "Richlogclass.h"

#include <chrono>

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

void cTcpConnection::ConnectionMade() {
    Lost.store(false);
    InputEnded.store(false);
    OutputEnded.store(false);
    HalfClosedAtMs.store(0);
}

namespace {
std::int64_t SteadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// Half-close: the far end has ended. What it sent still goes out; then (or now, when nothing waits) the
// peer's socket stops sending. The pair's loop.
void cTcpConnection::EndOfInput() {
    if (InputEnded.exchange(true)) return;
    std::int64_t none = 0;
    HalfClosedAtMs.compare_exchange_strong(none, SteadyNowMs());
    if (Pending.load(std::memory_order_acquire) == 0) PassEndOn();
}

// Our far end's end goes on to the peer's socket. A peer without a connection has nobody to pass it to:
// the connection then ends as without the option.
void cTcpConnection::PassEndOn() {
    std::shared_lock<std::shared_mutex> guard(PeerGuard);
    cTcpConnection* peer = Peer.load();
    if (peer) {
        std::lock_guard<std::mutex> io(peer->IOGuard);
        if (peer->CurrentIO) {
            peer->TakeEnd(peer->CurrentIO);
            return;
        }
    }
    EndServing(nullptr);
}

// Nothing more will be sent on handler, this endpoint's socket: its sending ends. A socket whose far end
// has ended as well has finished.
void cTcpConnection::TakeEnd(TIdIOHandler* handler) {
    if (OutputEnded.exchange(true)) return;
    handler->ShutdownWrite();
    std::int64_t none = 0;
    HalfClosedAtMs.compare_exchange_strong(none, SteadyNowMs());
    if (InputEnded.load()) EndServing(nullptr);
}

// Whether the served connection is over: closed, or (half-close) ended both ways.
bool cTcpConnection::Finished(const TIdIOHandler* handler) const {
    if (handler->Connected()) return false;
    if (!HalfCloseOn() || !InputEnded.load()) return true;
    return OutputEnded.load();
}

// Half-close: a pair that has stayed half-closed for the option's seconds is lost. Endpoint's own thread.
void cTcpConnection::CheckHalfCloseLimit() {
    const std::int64_t since = HalfClosedAtMs.load();
    if (since == 0 || Lost.load()) return;
    if (SteadyNowMs() - since >= std::int64_t{Rule->Options.HalfClose} * 1000) ConnectionLost();
}

void cTcpConnection::Pump(TIdIOHandler* handler, unsigned events) {
    // Read step, when the socket has something (or has ended). Past the limit the socket is left
    // unread, so TCP holds the sender back; the peer's sends make room again.
    const std::size_t held = Pending.load(std::memory_order_acquire);
    if ((events & platform::IoLoop::Readable) && held <= RxBufferLimit && !InputEnded.load()) {
        const std::size_t got = held == 0 ? ReadShort(handler) : ReadIntoBuffer(handler);
        if (got == 0 && !handler->Connected()) {
            if (HalfCloseOn()) {
                EndOfInput();
                WriteStep(handler);
                return;
            }
            // The supervisor rebuilds the pair, at once when nothing received waits to go out;
            // otherwise once the endpoint's thread has seen it delivered (DeliverTailThenLose).
            if (Pending.load(std::memory_order_acquire) == 0) ConnectionLost();
            return;
        }
    }
    WriteStep(handler);
}

void cTcpConnection::OnReady(unsigned events) {
    TIdIOHandler* handler;
    {
        std::lock_guard<std::mutex> lock(WatchLock);
        handler = Watched;
    }
    if (!handler) return;
    try {
        Pump(handler, events);
    } catch (const std::exception& e) {
        EndServing(&e);
        return;
    }
    if (Finished(handler)) {
        EndServing(nullptr);
        return;
    }
    Refresh();
}

void cTcpConnection::Serve(TIdIOHandler* handler, const std::atomic<bool>* running) {
    Ended.store(false);
    Failed = false;
    // Both endpoints of a pair share a loop, so their pumps never run at the same time.
    Loop = &platform::IoLoop::For(reinterpret_cast<std::uintptr_t>(Rule));
    // Both ways at first: the first call finds out what is wanted, on the loop's thread, where every
    // later change of the watched events is made as well.
    const unsigned first = platform::IoLoop::Readable | platform::IoLoop::Writable;
    {
        std::lock_guard<std::mutex> lock(WatchLock);
        Watched = handler;
        WatchedEvents = first;
    }
    struct Leave {
        cTcpConnection& Endpoint;
        ~Leave() { Endpoint.LeaveLoop(); }
    } leave{*this};
    // Outside WatchLock: the loop calls its watchers with its dispatch lock held, and they take
    // WatchLock.
    Loop->Add(handler->Fd(), this, first);
    ServedFd = handler->Fd();
    const bool halfClose = HalfCloseOn();
    while (!Ended.load(std::memory_order_acquire) && (!running || running->load())) {
        handler->WaitFor(false, false, &Wake, halfClose ? 1000 : -1);
        if (halfClose) CheckHalfCloseLimit();
    }
    if (Ended.load(std::memory_order_acquire) && Failed) throw Exception(FailureText);
}

void cTcpConnection::DeliverTailThenLose(const std::atomic<bool>* running) {
    using Clock = std::chrono::steady_clock;
    std::size_t left = Pending.load(std::memory_order_acquire);
    auto lastProgress = Clock::now();
    while (left > 0 && (!running || running->load())) {
        {
            // Only while the peer still has a connection can anything go out.
            std::shared_lock<std::shared_mutex> guard(PeerGuard);
            cTcpConnection* peer = Peer.load();
            if (!peer || !peer->HasConnection()) break;
        }
        platform::WaitForWake(Wake, 100);
        const std::size_t now = Pending.load(std::memory_order_acquire);
        if (now < left) {
            left = now;
            lastProgress = Clock::now();
            continue;
        }
        if (Clock::now() - lastProgress >= std::chrono::milliseconds(TailDeliveryLimitMs)) {
            Journal(Name() + u": " + IntToStr(static_cast<std::int64_t>(left)) +
                    u" байт не доставлено: получатель не принимал данные " +
                    IntToStr(TailDeliveryLimitMs / 1000) + u" с");
            MAutoLock lock(BufferLock);
            RxBuffer.Clear();
            Pending.store(0, std::memory_order_release);
            break;
        }
    }
    {
        MAutoLock lock(BufferLock);
        if (RxBuffer.Empty()) RxBuffer.Release();
    }
    ConnectionLost();
}

unsigned cTcpConnection::WantedEvents(const cTcpConnection* peer) {
    unsigned want = 0;
    if (Pending.load(std::memory_order_acquire) <= RxBufferLimit && !InputEnded.load())
        want |= platform::IoLoop::Readable;
    if (peer ? peer->Pending.load(std::memory_order_acquire) > 0 : PeerHasBytes()) want |= platform::IoLoop::Writable;
    return want;
}

// The events the loop watches follow the buffers: reading stops past the limit, and writing is
// watched only while the peer holds bytes for this socket. Only the pair's loop thread calls this, so
// no two calls race; WatchLock, taken last, only keeps the connection from leaving meanwhile. The
// peer's own pump passes itself as peer: it is alive, and our Peer need not be looked up under our
// guard while it holds its own.
void cTcpConnection::Refresh(const cTcpConnection* peer) {
    const unsigned want = WantedEvents(peer);
    std::lock_guard<std::mutex> lock(WatchLock);
    if (!Watched || want == WatchedEvents) return;
    Loop->Change(Watched->Fd(), want);
    WatchedEvents = want;
}

// On the loop's thread: the loop stops watching the connection and the endpoint's thread learns why;
// that thread removes it from the loop.
void cTcpConnection::EndServing(const std::exception* failure) {
    {
        std::lock_guard<std::mutex> lock(WatchLock);
        if (!Watched) return;
        Loop->Change(Watched->Fd(), 0);
        Watched = nullptr;
    }
    if (failure) {
        const auto* known = dynamic_cast<const Exception*>(failure);
        FailureText = known ? known->Message : MString::FromUtf8(failure->what());
        Failed = true;
    }
    Ended.store(true, std::memory_order_release);
    Wake.Signal();
}

void cTcpConnection::LeaveLoop() {
    {
        std::lock_guard<std::mutex> lock(WatchLock);
        Watched = nullptr;
    }
    // Outside WatchLock: a pump under way may want it, and Remove waits for that pump.
    if (ServedFd >= 0) Loop->Remove(ServedFd);
    ServedFd = -1;
    // Short chunks never take buffer storage; a long transfer's storage goes with its connection.
    MAutoLock lock(BufferLock);
    if (RxBuffer.Empty()) RxBuffer.Release();
}

// With nothing of ours waiting, the bytes are read onto the stack and sent from there on the peer's
// socket; only what that socket does not take now is kept in RxBuffer, and the peer's socket is
// watched until it takes them. Nobody else sends for us meanwhile: the peer's pump only sends what
// RxBuffer holds.
std::size_t cTcpConnection::ReadShort(TIdIOHandler* handler) {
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
            // A failure is left to the peer's own pump, which finds its connection broken.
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
        if (peer) peer->Refresh(this);
    }
    return got;
}

std::size_t cTcpConnection::ReadIntoBuffer(TIdIOHandler* handler) {
    std::size_t got;
    {
        MAutoLock lock(BufferLock);
        got = handler->ReadAvailable(RxBuffer.PrepareAppend(ReadChunk), ReadChunk);
        RxBuffer.CommitAppend(got);
        Pending.store(RxBuffer.Size(), std::memory_order_release);
    }
    if (got > 0) SendAtOnce();
    return got;
}

// The chunk just read goes out at once as far as the peer's socket takes it; the rest waits until
// that socket is writable again.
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
    if (left) peer->Refresh(this);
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
    if (wakeSource && held > RxBufferLimit && source.RxBuffer.Size() <= RxBufferLimit) source.Refresh(this);
    // Half-close: the source's far end has ended and its last bytes are out, so this socket's sending ends.
    if (source.InputEnded.load() && source.RxBuffer.Empty()) TakeEnd(handler);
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
