// A relay endpoint and the transfer that moves its bytes.
#include "cTcpConnection.h"

#include "ChunkLine.h"
#include "Exception.h"
#include "Clock.h"
#include "Formats.h"
#include "Thread.h"
#include "Richlogclass.h"

#include <chrono>

namespace {
MString FailureOf(const std::exception& e) {
    const auto* known = dynamic_cast<const Exception*>(&e);
    return known ? known->Message : MString::FromUtf8(e.what());
}
}  // namespace

cTcpConnection::cTcpConnection() = default;

cTcpConnection::~cTcpConnection() = default;

// Both endpoints of a pair share the loop chosen by their rule, so that one thread runs both
// directions.
platform::IoLoop& cTcpConnection::PairLoop() const { return platform::IoLoop::For(reinterpret_cast<std::uintptr_t>(Rule)); }

void cTcpConnection::Link(cTcpConnection& a, cTcpConnection& b) {
    a.PairLoop().RunAndWait([&] {
        a.Peer = &b;
        b.Peer = &a;
    });
}

cTcpConnection* cTcpConnection::LinkedPeer() {
    cTcpConnection* peer = nullptr;
    PairLoop().RunAndWait([&] { peer = Peer; });
    return peer;
}

void cTcpConnection::Unlink() {
    PairLoop().RunAndWait([this] {
        cTcpConnection* peer = Peer;
        if (!peer) return;
        peer->Peer = nullptr;
        Peer = nullptr;
        // Neither side sends the other's bytes now: nothing is watched for them.
        peer->Refresh();
        Refresh();
        peer->Wake.Signal();
    });
}

void cTcpConnection::Journal(const MString& text) {
    if (Rule) ReLog.AddLine(Rule->Color, text);
}

void cTcpConnection::ConnectionLost() {
    PairLoop().RunAndWait([this] {
        State = LinkState::Lost;
        if (Rule) Rule->LastActivity.store(0);
        MAutoLock lock(BufferLock);
        // Short chunks never take buffer storage; a long transfer's storage goes with its connection.
        if (RxBuffer.Empty()) RxBuffer.Release();
    });
}

void cTcpConnection::Serve(TIdIOHandler* handler) {
    platform::IoLoop& loop = PairLoop();
    loop.Hold();
    ServedFd = handler->Fd();
    struct Back {
        cTcpConnection& Endpoint;
        platform::IoLoop& Loop;
        ~Back() {
            Loop.RunAndWait([this] { Endpoint.Detach(); });
            Endpoint.ServedFd = -1;
            Loop.Release();
        }
    } back{*this, loop};
    // Not waited for: whatever this thread asks the loop next runs after it.
    loop.QueueInLoop([this, handler] { Attach(handler); });
    const bool halfClose = HalfCloseOn();
    bool serving = true;
    bool failed = false;
    MString failure;
    while (serving && KeepServing()) {
        handler->WaitFor(false, false, &Wake, halfClose ? 1000 : -1);
        loop.RunAndWait([&] {
            if (halfClose) CheckHalfCloseLimit();
            serving = Served != nullptr;  // a pair lost at the half-close limit stays until its rebuild
            failed = State == LinkState::Failed;
            if (failed) failure = FailureText;
        });
    }
    if (failed) throw Exception(failure);
}

void cTcpConnection::Withdraw() {
    PairLoop().RunAndWait([this] { Leave(LinkState::Idle); });
}

void cTcpConnection::DeliverTailThenLose() {
    using Clock = std::chrono::steady_clock;
    platform::IoLoop& loop = PairLoop();
    std::size_t left = 0;
    bool canGo = false;
    // Only while the peer still has a connection to send on can anything go out.
    auto look = [&] {
        left = Held;
        canGo = Peer && Peer->Sending();
    };
    loop.RunAndWait(look);
    auto lastProgress = Clock::now();
    while (left > 0 && canGo && KeepServing()) {
        platform::WaitForWake(Wake, 100);
        const std::size_t before = left;
        loop.RunAndWait(look);
        if (left < before) {
            lastProgress = Clock::now();
            continue;
        }
        if (left > 0 && Clock::now() - lastProgress >= std::chrono::milliseconds(TailDeliveryLimitMs)) {
            Journal(Name() + u": " + IntToStr(static_cast<std::int64_t>(left)) +
                    u" байт не доставлено: получатель не принимал данные " +
                    IntToStr(TailDeliveryLimitMs / 1000) + u" с");
            loop.RunAndWait([this] {
                MAutoLock lock(BufferLock);
                RxBuffer.Clear();
                Held = 0;
                if (Peer) Peer->Refresh();
            });
            break;
        }
    }
    ConnectionLost();
}

// The loop's own from here on.

void cTcpConnection::Attach(TIdIOHandler* handler) {
    // Both ways at first: the first call finds out what is wanted.
    const unsigned first = platform::IoLoop::Readable | platform::IoLoop::Writable;
    try {
        PairLoop().Watch(ServedFd, this, first);
    } catch (const std::exception& e) {
        State = LinkState::Failed;
        FailureText = FailureOf(e);
        Wake.Signal();
        return;
    }
    Served = handler;
    State = LinkState::Open;
    HalfClosedAtMs = 0;
    WatchedEvents = first;
}

void cTcpConnection::Detach() {
    PairLoop().Unwatch(ServedFd);
    Served = nullptr;
    WatchedEvents = 0;
    if (InLoop()) State = LinkState::Idle;
    MAutoLock lock(BufferLock);
    if (RxBuffer.Empty()) RxBuffer.Release();
}

// The connection leaves the loop: it is watched for nothing and sent nothing more, and the endpoint's
// thread learns why.
void cTcpConnection::Leave(LinkState why, const MString& failure) {
    if (!Served) return;
    PairLoop().Change(ServedFd, 0);
    Served = nullptr;
    WatchedEvents = 0;
    State = why;
    if (why == LinkState::Failed) FailureText = failure;
    Wake.Signal();
}

void cTcpConnection::OnReady(unsigned events) {
    if (Served) Pump(Served, events);
}

void cTcpConnection::Pump(TIdIOHandler* handler, unsigned events) {
    PairLoop().AssertInLoopThread();
    if (handler != Served) return;
    cTcpConnection* peer = Peer;
    if ((events & platform::IoLoop::Writable) && peer) Transfer(*peer, this, false);
    if (events & platform::IoLoop::Readable) Transfer(*this, peer, true);
    Refresh();
    if (peer) peer->Refresh();
}

// One direction of the pair: what from holds, then what from's socket has, goes out on to's socket (to
// may be null: the pair is unlinked). Reads only when canRead (from's socket was reported ready), or
// when this send has just brought from's buffer back under its limit.
void cTcpConnection::Transfer(cTcpConnection& from, cTcpConnection* to, bool canRead) {
    // What from already holds goes first, so that the bytes keep their order.
    if (from.Held > 0 && to && to->Sending()) {
        const std::size_t held = from.Held;
        SendHeld(from, *to);
        if (from.Held == 0) {
            // Half-close: from's far end has ended and its last bytes are out, so to's sending ends.
            if (from.InputDone()) to->TakeEnd();
            // A closed connection's tail is out: its thread need not wait for the next look.
            if (from.State == LinkState::Closed) from.Wake.Signal();
        }
        if (held > RxBufferLimit && from.Held <= RxBufferLimit) canRead = true;  // reading resumes at once
    }
    // Past the limit the socket is left unread, so TCP holds the sender back.
    if (!canRead || !from.Reading() || from.Held > RxBufferLimit) return;
    TIdIOHandler* handler = from.Served;
    std::size_t got = 0;
    try {
        std::uint8_t scratch[ShortRead];
        if (from.Held == 0) {
            // Nothing of from's waits: the bytes are read onto the stack and sent from there; only what
            // to's socket does not take now is kept. Short messages need no heap buffer at all.
            got = handler->ReadAvailable(scratch, sizeof scratch);
            if (got > 0 && got < sizeof scratch) {
                const std::size_t sent = to && to->Sending() ? to->SendOut(from, scratch, got) : 0;
                if (sent < got) from.Keep(scratch + sent, got - sent);
                return;
            }
        }
        if (from.Held > 0 || got > 0) {
            // A long chunk, or bytes already waiting: the rest of what the socket has joins them.
            MAutoLock lock(from.BufferLock);
            from.RxBuffer.Append(scratch, got);
            const std::size_t room = ReadChunk - got;
            const std::size_t more = handler->ReadAvailable(from.RxBuffer.PrepareAppend(room), room);
            from.RxBuffer.CommitAppend(more);
            from.Held = from.RxBuffer.Size();
            got += more;
        }
    } catch (const std::exception& e) {
        from.Leave(LinkState::Failed, FailureOf(e));
        return;
    }
    if (got == 0) {
        if (!handler->Connected()) from.EndOfInput(to);
        return;
    }
    if (to && to->Sending()) SendHeld(from, *to);
}

// Sends what from holds on to's socket, as far as that socket takes it now; the rest stays.
void cTcpConnection::SendHeld(cTcpConnection& from, cTcpConnection& to) {
    MAutoLock lock(from.BufferLock);
    const std::size_t sent = to.SendOut(from, from.RxBuffer.Data(), from.RxBuffer.Size());
    from.RxBuffer.Consume(sent);
    from.Held = from.RxBuffer.Size();
}

// Keeps bytes that could not go out yet.
void cTcpConnection::Keep(const std::uint8_t* data, std::size_t n) {
    MAutoLock lock(BufferLock);
    RxBuffer.Append(data, n);
    Held = RxBuffer.Size();
}

// Sends as much of source's bytes as this endpoint's socket takes now; this endpoint is the sender, so
// its counter, name and rule apply. A socket that refuses ends this connection.
std::size_t cTcpConnection::SendOut(cTcpConnection& source, const std::uint8_t* data, std::size_t n) {
    std::size_t sent;
    try {
        sent = Served->WriteAvailable(data, n);
    } catch (const std::exception& e) {
        Leave(LinkState::Failed, FailureOf(e));
        return 0;
    }
    if (sent > 0) Delivered(source, data, sent);
    return sent;
}

// Counts, stamps and journals sent bytes that source received; this endpoint sent them.
void cTcpConnection::Delivered(cTcpConnection& source, const std::uint8_t* data, std::size_t sent) {
    if (SentCounter) SentCounter->fetch_add(static_cast<std::uint32_t>(sent), std::memory_order_relaxed);
    if (!Rule) return;
    // A pair whose rebuild was asked for keeps its 0.
    if (State != LinkState::Lost && source.State != LinkState::Lost) Rule->LastActivity.store(Now());
    if (!ReLog.QueueFull())
        ReLog.AddLine(Rule->Color, ChunkLine(source.Name(), Name(), data, sent, Rule->AsHex));
    else
        ReLog.CountLeftOut(ChunkLineBytes(source.Name(), Name(), sent, Rule->AsHex));
}

// This endpoint's far end has ended. Without half-close the connection leaves the loop (what it sent
// still goes out: the endpoint's thread waits for that). With it, what it sent still goes out, and
// then (or now, when nothing waits) to's socket stops sending; the other direction flows on.
void cTcpConnection::EndOfInput(cTcpConnection* to) {
    if (!HalfCloseOn()) {
        Leave(LinkState::Closed);
        return;
    }
    if (HalfClosedAtMs == 0) HalfClosedAtMs = SteadyMs();
    if (State == LinkState::OutputEnded)
        Leave(LinkState::Finished);
    else
        State = LinkState::InputEnded;
    if (Held > 0) return;
    if (to && to->Sending())
        to->TakeEnd();
    else if (State == LinkState::InputEnded)
        Leave(LinkState::Closed);  // a peer without a connection has nobody to pass the end to
}

// Nothing more will be sent on this endpoint's socket: its sending ends. A socket whose far end has
// ended as well has finished.
void cTcpConnection::TakeEnd() {
    if (!Served) return;
    if (State == LinkState::Open) {
        Served->ShutdownWrite();
        State = LinkState::OutputEnded;
        if (HalfClosedAtMs == 0) HalfClosedAtMs = SteadyMs();
    } else if (State == LinkState::InputEnded) {
        Served->ShutdownWrite();
        Leave(LinkState::Finished);
    }
}

// Half-close: a pair that has stayed half-closed for the option's seconds is lost.
void cTcpConnection::CheckHalfCloseLimit() {
    if (HalfClosedAtMs == 0 || State == LinkState::Lost || !Rule) return;
    if (SteadyMs() - HalfClosedAtMs < std::int64_t{Rule->Options.HalfClose} * 1000) return;
    State = LinkState::Lost;
    Rule->LastActivity.store(0);
}

// The events the loop watches follow the buffers: reading stops past the limit or once the far end
// has ended, and writing is watched only while the peer holds bytes for this socket.
void cTcpConnection::Refresh() {
    if (!Served) return;
    unsigned want = 0;
    if (Reading() && Held <= RxBufferLimit) want |= platform::IoLoop::Readable;
    if (Peer && Peer->Held > 0 && Sending()) want |= platform::IoLoop::Writable;
    if (want == WatchedEvents) return;
    PairLoop().Change(ServedFd, want);
    WatchedEvents = want;
}
