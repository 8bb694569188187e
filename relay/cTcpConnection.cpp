// A relay endpoint and the transfer that moves its bytes, on its pair's I/O loop.
#include "cTcpConnection.h"

#include <cstdio>
#include <cstdlib>

#include "ChunkLine.h"
#include "Clock.h"
#include "Exception.h"
#include "Formats.h"
#include "Richlogclass.h"

namespace {

MString FailureOf(const std::exception& e) {
    const auto* known = dynamic_cast<const Exception*>(&e);
    return known ? known->Message : MString::FromUtf8(e.what());
}

// Which state may follow which; see the drawing in the header.
constexpr std::size_t StateCount = 8;
constexpr bool Moves[StateCount][StateCount] = {
    //            Idle   Open   InEnd  OutEnd Closed Fin    Failed Lost
    /* Idle    */ {false, true, false, false, false, false, false, false},
    /* Open    */ {true, false, true, true, true, false, true, false},
    /* InEnd   */ {true, false, false, false, true, true, true, true},
    /* OutEnd  */ {true, false, false, false, true, true, true, true},
    /* Closed  */ {true, false, false, false, false, false, false, true},
    /* Fin     */ {false, false, false, false, false, false, false, true},
    /* Failed  */ {false, false, false, false, false, false, false, true},
    /* Lost    */ {true, true, false, false, false, false, false, false},
};

}  // namespace

const char* LinkStateName(LinkState state) {
    static const char* const names[StateCount] = {"Idle",   "Open",     "InputEnded", "OutputEnded",
                                                  "Closed", "Finished", "Failed",     "Lost"};
    return names[static_cast<std::size_t>(state)];
}

bool LinkStateMayMove(LinkState from, LinkState to) {
    return Moves[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)];
}

cTcpConnection::cTcpConnection() = default;

cTcpConnection::~cTcpConnection() = default;

// Both endpoints of a pair share the loop chosen by their rule, so that one thread runs both
// directions.
platform::IoLoop& cTcpConnection::PairLoop() const {
    return platform::IoLoop::For(reinterpret_cast<std::uintptr_t>(Rule));
}

void cTcpConnection::Link(cTcpConnection& a, cTcpConnection& b) {
    // Nothing of either endpoint runs before it is opened: the links are set here, and the loop sees
    // them once Open hands it the endpoint's first task.
    if (a.Holding || b.Holding) std::abort();
    a.Peer = &b;
    b.Peer = &a;
}

void cTcpConnection::HoldLoop() {
    if (Holding) return;
    PairLoop().Hold();
    Holding = true;
}

void cTcpConnection::RunOnLoop(const platform::IoLoop::Task& task) {
    platform::IoLoop& loop = PairLoop();
    loop.Hold();
    loop.RunAndWait(task);
    loop.Release();
}

cTcpConnection* cTcpConnection::LinkedPeer() {
    cTcpConnection* peer = nullptr;
    RunOnLoop([&] { peer = Peer; });
    return peer;
}

LinkState cTcpConnection::ConnectionState() {
    LinkState state = LinkState::Idle;
    RunOnLoop([&] { state = StateValue; });
    return state;
}

int cTcpConnection::ServedSocket() {
    int fd = -1;
    RunOnLoop([&] { fd = Served ? ServedFd : -1; });
    return fd;
}

void cTcpConnection::UnlinkFromOwner() {
    RunOnLoop([this] { Unlink(); });
}

void cTcpConnection::BeginClose() {
    if (!Holding || Closing) return;
    Closing = true;
    Stopping();
    Stopped = std::make_unique<std::binary_semaphore>(0);
    // Whatever this endpoint queued before runs first: the stop is the last task of the endpoint.
    PairLoop().QueueInLoop([this] {
        StopHere();
        Stopped->release();
    });
}

void cTcpConnection::FinishClose() {
    if (!Holding) return;
    BeginClose();
    Stopped->acquire();
    Stopped.reset();
    Closing = false;
    Holding = false;
    PairLoop().Release();
}

void cTcpConnection::Journal(MString text, TLineKind kind) {
    if (Rule && JournalLevelKeeps(Rule->Options.Log, kind)) ReLog.AddLine(Rule->Color, std::move(text), Tag(kind));
}

// The loop's own from here on.

void cTcpConnection::StopHere() {
    PairLoop().AssertInLoopThread();
    Unlink();
    Detach();
    StopOnLoop();
}

void cTcpConnection::Unlink() {
    PairLoop().AssertInLoopThread();
    cTcpConnection* peer = Peer;
    if (!peer) return;
    peer->Peer = nullptr;
    Peer = nullptr;
    // Neither side sends the other's bytes now: nothing is watched for them. A peer whose closed
    // connection waited to hand its tail to this one gives up waiting.
    peer->Refresh();
    peer->CheckTail();
    Refresh();
}

LinkState MoveLinkState(LinkState from, LinkState to, const char* who) {
    if (!LinkStateMayMove(from, to)) {
        std::fprintf(stderr, "cTcpConnection %s: the connection cannot go from %s to %s\n", who, LinkStateName(from),
                     LinkStateName(to));
        std::fflush(stderr);
        std::abort();
    }
    return to;
}

void cTcpConnection::MoveTo(LinkState next) {
    LoopOnly();
    StateValue = MoveLinkState(StateValue, next, NameText.ToUtf8().c_str());
}

void cTcpConnection::Attach(TIdIOHandler* handler) {
    platform::IoLoop& loop = PairLoop();
    loop.AssertInLoopThread();
    // Both ways at first: the first call finds out what is wanted.
    const unsigned first = platform::IoLoop::Readable | platform::IoLoop::Writable;
    MoveTo(LinkState::Open);
    RebuildAsked = false;
    SendFailed = false;
    try {
        loop.Watch(handler->Fd(), this, first);
    } catch (const std::exception& e) {
        Served = handler;
        ServedFd = handler->Fd();
        Fail(FailureOf(e));
        return;
    }
    Served = handler;
    ServedFd = handler->Fd();
    WatchedEvents = first;
}

void cTcpConnection::StopServing() {
    LoopOnly();
    platform::IoLoop& loop = PairLoop();
    if (Served) loop.Unwatch(ServedFd);
    loop.Cancel(HalfCloseTimer);
    loop.Cancel(TailTimer);
    HalfCloseTimer = TailTimer = 0;
    Served = nullptr;
    ServedFd = -1;
    WatchedEvents = 0;
}

void cTcpConnection::Withdraw() {
    LoopOnly();
    if (!Served) return;
    StopServing();
    MoveTo(LinkState::Idle);
    // What the peer holds waits for the next connection; what this side received still goes out.
    if (Peer) Peer->Refresh();
}

void cTcpConnection::Detach() {
    StopServing();
    if (StateValue != LinkState::Idle) MoveTo(LinkState::Idle);
    MAutoLock lock(BufferLock);
    if (RxBuffer.Empty()) RxBuffer.Release();
}

void cTcpConnection::OnReady(unsigned events) {
    LoopOnly();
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
    from.LoopOnly();
    StepClock clock;
    // What from already holds goes first, so that the bytes keep their order.
    if (from.Held > 0 && to && to->Sending()) {
        const std::size_t held = from.Held;
        SendHeld(from, *to, clock);
        if (from.Held < held) from.TailProgress();
        if (from.Held == 0) {
            // Half-close: from's far end has ended and its last bytes are out, so to's sending ends.
            if (from.StateValue == LinkState::InputEnded) to->TakeEnd();
            // Its last bytes out, a connection that has ended is over.
            else if (from.Ending()) from.CheckTail();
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
                from.Heard(clock);
                const std::size_t sent = to && to->Sending() ? to->SendOut(from, scratch, got, clock) : 0;
                if (sent < got) from.Keep(scratch + sent, got - sent);
                if (to) to->FailIfSendFailed();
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
        from.Fail(FailureOf(e));
        return;
    }
    if (got == 0) {
        if (!handler->Connected()) from.EndOfInput(to, handler->Broken());
        return;
    }
    from.Heard(clock);
    if (to && to->Sending()) SendHeld(from, *to, clock);
}

double cTcpConnection::StepClock::Unix() {
    if (!Read) {
        Value = UnixNow();
        Read = true;
    }
    return Value;
}

// Bytes have arrived from this socket's far end.
void cTcpConnection::Heard(StepClock& clock) {
    LoopOnly();
    if (Rule) Rule->StampHeard(Side, clock.Unix());
}

// Sends what from holds on to's socket, as far as that socket takes it now; the rest stays. A send
// that failed ends to's connection once from's buffer is let go (one endpoint lock at a time).
void cTcpConnection::SendHeld(cTcpConnection& from, cTcpConnection& to, StepClock& clock) {
    from.LoopOnly();
    {
        MAutoLock lock(from.BufferLock);
        const std::size_t sent = to.SendOut(from, from.RxBuffer.Data(), from.RxBuffer.Size(), clock);
        from.RxBuffer.Consume(sent);
        from.Held = from.RxBuffer.Size();
    }
    to.FailIfSendFailed();
}

// Keeps bytes that could not go out yet.
void cTcpConnection::Keep(const std::uint8_t* data, std::size_t n) {
    LoopOnly();
    MAutoLock lock(BufferLock);
    RxBuffer.Append(data, n);
    Held = RxBuffer.Size();
}

// Sends as much of source's bytes as this endpoint's socket takes now; this endpoint is the sender, so
// its counter, name and rule apply. A socket that refuses ends this connection.
// The failure is kept for FailIfSendFailed: the caller may hold the source's buffer lock.
std::size_t cTcpConnection::SendOut(cTcpConnection& source, const std::uint8_t* data, std::size_t n,
                                    StepClock& clock) {
    LoopOnly();
    if (SendFailed) return 0;
    std::size_t sent;
    try {
        sent = Served->WriteAvailable(data, n);
    } catch (const std::exception& e) {
        SendFailed = true;
        FailureText = FailureOf(e);
        return 0;
    }
    if (sent > 0) Delivered(source, data, sent, clock);
    return sent;
}

void cTcpConnection::FailIfSendFailed() {
    LoopOnly();
    if (!SendFailed) return;
    SendFailed = false;
    Fail(FailureText);
}

// Counts, stamps and journals sent bytes that source received; this endpoint sent them.
void cTcpConnection::Delivered(cTcpConnection& source, const std::uint8_t* data, std::size_t sent,
                               StepClock& clock) {
    LoopOnly();
    if (SentCounter) SentCounter->fetch_add(static_cast<std::uint32_t>(sent), std::memory_order_relaxed);
    if (SentTotal) SentTotal->fetch_add(sent, std::memory_order_relaxed);
    if (!Rule) return;
    const double now = clock.Unix();
    Rule->StampSent(Side, now);
    // A pair whose rebuild was asked for keeps its 0.
    if (!RebuildAsked && !source.RebuildAsked) Rule->LastActivity.store(UnixToDateTime(now));
    // The level is read with every chunk, so that a change reaches a running pair at once.
    if (Rule->Options.Log != JournalLevel::Chunks) return;
    if (!ReLog.QueueFull())
        ReLog.AddLine(Rule->Color, ChunkLine(source.Name(), Name(), data, sent, Rule->AsHex, Rule->Options.Text),
                      source.Tag(TLineKind::Chunk));
    else
        ReLog.CountLeftOut(ChunkLineBytes(source.Name(), Name(), sent, Rule->AsHex));
}

// This endpoint's far end has ended (broken: by a reset). Without half-close, or after a reset, the
// connection closes (what it sent still goes out first). With half-close, what it sent still goes out,
// and then (or now, when nothing waits) to's socket stops sending; the other direction flows on.
void cTcpConnection::EndOfInput(cTcpConnection* to, bool broken) {
    LoopOnly();
    if (broken || !HalfCloseOn()) {
        MoveTo(LinkState::Closed);
        StartTail();
        return;
    }
    HalfClosed();
    if (StateValue == LinkState::OutputEnded) {
        MoveTo(LinkState::Finished);
        StartTail();
        return;
    }
    MoveTo(LinkState::InputEnded);
    if (Held > 0) return;
    if (to && to->Sending()) {
        to->TakeEnd();
    } else {
        // A peer without a connection has nobody to pass the end to.
        MoveTo(LinkState::Closed);
        StartTail();
    }
}

// Nothing more will be sent on this endpoint's socket: its sending ends. A socket whose far end has
// ended as well has finished.
void cTcpConnection::TakeEnd() {
    LoopOnly();
    if (!Served) return;
    if (StateValue == LinkState::Open) {
        Served->ShutdownWrite();
        HalfClosed();
        MoveTo(LinkState::OutputEnded);
    } else if (StateValue == LinkState::InputEnded) {
        Served->ShutdownWrite();
        MoveTo(LinkState::Finished);
        StartTail();
    }
}

// The first half-close of a connection starts the option's time limit: a pair still half-closed then is
// lost.
void cTcpConnection::HalfClosed() {
    LoopOnly();
    if (HalfCloseTimer != 0 || !Rule) return;
    HalfCloseTimer = PairLoop().RunAfter(std::int64_t{Rule->Options.HalfClose} * 1000, [this] {
        HalfCloseTimer = 0;
        // Still half-closed: the connection is given up and the pair rebuilt, whatever the side keeps.
        if (StateValue == LinkState::InputEnded || StateValue == LinkState::OutputEnded) EndConnection(true);
    });
}

void cTcpConnection::DropServed() {
    LoopOnly();
    if (!Served) return;
    if (StateValue == LinkState::Open || StateValue == LinkState::InputEnded || StateValue == LinkState::OutputEnded)
        MoveTo(LinkState::Closed);
    {
        // What it sent and the peer has not taken goes with it.
        MAutoLock lock(BufferLock);
        RxBuffer.Clear();
        Held = 0;
    }
    EndConnection();
}

void cTcpConnection::Fail(const MString& failure) {
    LoopOnly();
    if (!Served || StateValue == LinkState::Failed) return;
    SendFailed = false;
    FailureText = failure;
    MoveTo(LinkState::Failed);
    EndConnection();
}

// The tail of a connection that has ended (closed, or finished both ways): what it sent still goes to
// the peer, as long as the peer has a connection and takes some of it within the limit. Its socket is
// neither read nor written meanwhile.
void cTcpConnection::StartTail() {
    LoopOnly();
    PairLoop().Change(ServedFd, 0);
    WatchedEvents = 0;
    TailProgressMs = SteadyMs();
    CheckTail();
}

void cTcpConnection::TailProgress() {
    LoopOnly();
    if (Ending()) TailProgressMs = SteadyMs();
}

void cTcpConnection::CheckTail() {
    LoopOnly();
    if (!Ending()) return;
    const bool peerTakes = Peer && Peer->Sending();
    if (Held == 0 || !peerTakes) {
        // Half-close: its far end's end follows its last bytes to the peer's far end.
        if (Held == 0 && StateValue == LinkState::Finished && peerTakes) Peer->TakeEnd();
        EndConnection();
        return;
    }
    Peer->Refresh();
    if (TailTimer != 0) return;
    const std::int64_t waited = SteadyMs() - TailProgressMs;
    TailTimer = PairLoop().RunAfter(TailDeliveryLimitMs - waited, [this] {
        TailTimer = 0;
        if (!Ending()) return;
        if (SteadyMs() - TailProgressMs >= TailDeliveryLimitMs)
            GiveUpTail();
        else
            CheckTail();
    });
}

void cTcpConnection::GiveUpTail() {
    LoopOnly();
    Journal(Name() + u": " + IntToStr(static_cast<std::int64_t>(Held)) + u" байт не доставлено: получатель не принимал данные " +
                IntToStr(TailDeliveryLimitMs / 1000) + u" с",
            TLineKind::Error);
    {
        MAutoLock lock(BufferLock);
        RxBuffer.Clear();
        Held = 0;
    }
    if (Peer) Peer->Refresh();
    EndConnection();
}

// The connection is over (its tail out, finished, failed or given up): it leaves the pump, the pair is
// rebuilt unless this side keeps its peer (or rebuild says it must be), and the concrete endpoint
// journals and ends it.
void cTcpConnection::EndConnection(bool rebuild) {
    LoopOnly();
    if (!Served) return;
    const bool failed = StateValue == LinkState::Failed;
    const MString failure = failed ? FailureText : MString();
    StopServing();
    if (!rebuild && KeepsPeerOnEnd()) {
        MoveTo(LinkState::Lost);  // through Lost: every ending state may go there
        MoveTo(LinkState::Idle);
    } else {
        MoveTo(LinkState::Lost);
        RebuildAsked = true;
        if (Rule) Rule->LastActivity.store(0);
    }
    {
        MAutoLock lock(BufferLock);
        // Short chunks never take buffer storage; a long transfer's storage goes with its connection.
        if (RxBuffer.Empty()) RxBuffer.Release();
    }
    if (Peer) Peer->Refresh();
    ConnectionOver(failed, failure);
}

// The events the loop watches follow the buffers: reading stops past the limit or once the far end
// has ended, and writing is watched only while the peer holds bytes for this socket.
void cTcpConnection::Refresh() {
    LoopOnly();
    if (!Served) return;
    unsigned want = 0;
    if (Reading() && Held <= RxBufferLimit) want |= platform::IoLoop::Readable;
    if (Peer && Peer->Held > 0 && Sending()) want |= platform::IoLoop::Writable;
    if (want == WatchedEvents) return;
    PairLoop().Change(ServedFd, want);
    WatchedEvents = want;
}
