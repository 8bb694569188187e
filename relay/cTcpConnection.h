// A relay endpoint: one socket of a running pair, its receive buffer and the relay pump.
//
// The one picture of the relay (after Partow's proxy):
//
//            socket 1: Connections[0] = E1                      socket 2: Connections[1] = E2
//
//  client A --bytes--> E1 reads into [E1.RxBuffer] --drained by E1.Peer = E2--> out on socket 2 --> B
//                       (sent at once when socket 2 takes it;                  counted by E2's pump
//                        otherwise when socket 2 is writable again)            in E2.SentCounter = RxBytes1
//
//  client A <--out on socket 1-- drained by E2.Peer = E1 <-- [E2.RxBuffer] <-- E2 reads <--bytes-- B
//            counted by E1's pump in E1.SentCounter = RxBytes2
//
// Both directions run through one routine, Transfer(from, to): what from holds goes out on to's socket
// first, then what from's socket has is read and sent straight on, and only what to's socket does not
// take now is kept in from's RxBuffer. The data line names the receiving socket first:
// "Srv 5001->10.0.0.7:502: ...".
//
// Everything an endpoint does after Open lives on its pair's I/O loop (one thread for many pairs): the
// listening endpoint accepts there, the connecting endpoint connects there (its pauses and time limits
// are the loop's timers), and both directions of a connected pair run there as the sockets become
// ready, so that a busy relay serves many chunks per wake-up and an idle one costs no thread at all.
//
// Who owns what:
//  - the thread that drives the pair (the main thread) creates and links the endpoints, opens them,
//    closes and destroys them; Open raises what the socket raises at once (a taken port), and Close
//    returns only once nothing of the endpoint runs on the loop any more;
//  - the pair's I/O loop owns everything else from Open to Close: the sockets (listening, connecting,
//    connected), their watched events, the timers, Peer, RxBuffer, the connection's state (LinkState)
//    and the rule's LastActivity stamps with its sockets' Heard and Sent times (one clock reading a
//    step of the transfer). Other threads hand it work as tasks and never touch these;
//    every loop-only member asserts that it runs there. BufferLock stays around RxBuffer for the rare
//    reader outside the loop (tests, a status) and is never contended on the chunk path: a chunk takes
//    BufferLock and the journal's lock, nothing else.
//
// The life of one connection (LinkState; every change goes through MoveTo, which checks it):
//
//   Idle --attach--> Open --far end closed, or reset--> Closed --(tail delivered, or given up)--> Lost
//   Open --a send to it or a read from it failed--> Failed --> Lost
//   Open, with the rule's half-close option:
//     --far end ended--> InputEnded --the peer's end passed on: our sending ended too--> Finished
//     --peer's far end ended and its bytes are out: our sending ended--> OutputEnded --far end ended--> Finished
//     Finished --(tail delivered, its end passed on; or given up)--> Lost
//     InputEnded / OutputEnded --still half-closed after the option's seconds--> Lost
//   Open / InputEnded / OutputEnded / Closed --withdrawn (replaced, or the side keeps its peer) or
//     detached (closing)--> Idle
//   Lost --the next client or connection attached--> Open;  Lost --detached (closing)--> Idle
//   Lost: the connection is over and the rule waits for its rebuild (LastActivity 0); no chunk stamps
//   LastActivity again until a new connection is attached.
//
// Closed, Finished and Failed are watched for nothing and not sent to. Bytes received before a close
// still go out on the peer's socket (the tail), as long as the peer takes some within
// TailDeliveryLimitMs; a reset is a close whatever the options (never a half-close).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <utility>

#include "ByteBuffer.h"
#include "IoLoop.h"
#include "Locks.h"
#include "MString.h"
#include "Richlogclass.h"
#include "RuleData.h"
#include "TcpIOHandler.h"

/// Above this many held bytes an endpoint stops reading its socket until the peer has sent them on,
/// so TCP flow control holds the sender back and no byte is ever dropped.
constexpr std::size_t RxBufferLimit = 100000;
/// The most one read step takes from the socket.
constexpr std::size_t ReadChunk = 128 * 1024;
/// A read step that finds the receive buffer empty first reads this much into a buffer on the stack
/// and hands it straight to the peer's socket: short messages need no heap buffer at all.
constexpr std::size_t ShortRead = 2048;
/// How long the bytes of a connection that has ended may wait for its peer to take them: a peer that
/// takes none of them for this long is given up (a journal line counts what was not delivered).
constexpr int TailDeliveryLimitMs = 60000;

/// The state of the connection an endpoint serves (see above).
enum class LinkState : std::uint8_t { Idle, Open, InputEnded, OutputEnded, Closed, Finished, Failed, Lost };

/// The text of a state, for messages and tests: "Idle", "Open", ...
const char* LinkStateName(LinkState state);
/// Whether a connection may go from one state to the other (the table above).
bool LinkStateMayMove(LinkState from, LinkState to);
/// The state a connection moves to: to, when it may go there from from; otherwise the process ends
/// with a message naming who, both states and the move (a broken rule of the relay, never a peer's).
LinkState MoveLinkState(LinkState from, LinkState to, const char* who);

/// One socket of a running pair. Construction, Open, Close and destruction run on the thread that
/// drives the pair; everything else on the pair's I/O loop, unless it says otherwise.
class cTcpConnection : public platform::IoWatcher {
public:
    cTcpConnection();
    virtual ~cTcpConnection();
    cTcpConnection(const cTcpConnection&) = delete;
    cTcpConnection& operator=(const cTcpConnection&) = delete;

    /// Creates the TCP component and starts listening or connecting on the pair's loop.
    virtual void Open() = 0;
    /// The endpoint's name in journal lines.
    virtual MString GetName() = 0;
    /// GetName's text as the concrete endpoint fixed it at construction; any thread.
    const MString& Name() const { return NameText; }
    /// Whether the TCP component is up.
    virtual bool IsConnected() = 0;
    /// Unlinks the pair, stops and frees the TCP component; returns once nothing of the endpoint runs.
    virtual void Close() = 0;
    /// Tells the loop to stop the endpoint without waiting for it; Close, which must follow, then waits.
    /// Stopping many endpoints this way first makes their waits overlap. Same thread as Close.
    void BeginClose();

    /// Links two endpoints of one pair (each sends what the other receives). The thread that drives
    /// the pair, before either is opened.
    static void Link(cTcpConnection& a, cTcpConnection& b);
    /// The endpoint linked with this one, null once unlinked. The thread that drives the pair.
    cTcpConnection* LinkedPeer();
    /// The connection's state. The thread that drives the pair (asks the loop).
    LinkState ConnectionState();
    /// The descriptor of the connection being served, -1 while none is. The thread that drives the pair
    /// (asks the loop).
    int ServedSocket();
    /// Runs task on the pair's loop, holding the loop for it, and returns once it has run. Not on the loop.
    void RunOnLoop(const platform::IoLoop::Task& task);
    /// The rule's colour, presentation or options have changed while the pair runs (its sockets have
    /// not): the endpoint takes what applies to it now, on its live sockets too. The loop.
    virtual void OptionsChanged() {}

    /// One relay step of this endpoint over handler, the connection it serves, without waiting: when
    /// events hold IoLoop::Writable, what the peer holds goes out on this socket; when they hold
    /// IoLoop::Readable, what this socket has goes on to the peer's (Transfer, one direction each).
    void Pump(TIdIOHandler* handler, unsigned events);
    /// The I/O loop's call for the served connection: one Pump step.
    void OnReady(unsigned events) override;

    MCriticalSection BufferLock ACQUIRED_BEFORE(ReLog.Lock);  // guards RxBuffer; one endpoint's at a time
    ByteBuffer RxBuffer GUARDED_BY(BufferLock);  // received here, not yet sent on by the peer
    std::atomic<std::uint32_t>* SentCounter = nullptr;  // not owned; the rule's counter this endpoint's sends add to
    std::atomic<std::uint64_t>* SentTotal = nullptr;    // not owned; the rule's 64-bit total beside that counter
    RuleData* Rule = nullptr;                    // not owned
    int Side = 0;                                // 0: socket 1 of the rule, 1: socket 2 (status reports)

protected:
    /// The pair's loop.
    platform::IoLoop& PairLoop() const;
    /// Keeps the pair's loop running for this endpoint; Open's first step. Raises Exception when the
    /// loop cannot start.
    void HoldLoop();
    /// Whether Open has held the loop and Close has not yet let it go. The thread that drives the pair.
    bool Opened() const { return Holding; }
    /// Waits for the stop BeginClose asked for and lets the loop go. Close's step. The thread that
    /// drives the pair.
    void FinishClose();
    /// The concrete endpoint's share of stopping: its sockets and timers. The loop, after the pair is
    /// unlinked and the connection detached.
    virtual void StopOnLoop() = 0;
    /// What the concrete endpoint does on the driving thread before its stop is queued (nothing it
    /// lets other threads queue for it may follow the stop).
    virtual void Stopping() {}
    /// Unlinks the pair from the thread that drives it, for an endpoint that is not open (its peer may
    /// be). Once it returns neither endpoint sends the other's bytes.
    void UnlinkFromOwner();

    /// Starts serving a connection: both directions run on the loop from now on.
    void Attach(TIdIOHandler* handler);
    /// Stops serving the connection at once without ending it (a newcomer takes its place, or the side
    /// lets its client go without a rebuild): nothing more is read from it or sent to it, and what the
    /// peer holds waits for the next connection.
    void Withdraw();
    /// The served connection is over (Closed with its tail out, Finished or Failed) and has left the
    /// pump; the concrete endpoint journals and ends it. failure: why it failed, empty otherwise.
    virtual void ConnectionOver(bool failed, const MString& failure) = 0;
    /// Ends the served connection as one whose far end has closed, without delivering what it sent: it
    /// leaves the pump, and the pair goes on as after any end of a connection.
    void DropServed();
    /// Whether the pair goes on when this side's connection ends (the side keeps its peer): the
    /// connection then leaves without asking for a rebuild.
    virtual bool KeepsPeerOnEnd() const { return false; }
    /// Whether a connection is being served (attached and not yet over).
    bool Serving() const { return Served != nullptr; }
    /// Whether the endpoint is linked with its peer. The loop's own.
    bool Linked() const { return Peer != nullptr; }
    /// The connection's state (the loop's own).
    LinkState State() const { return StateValue; }

    /// Reports this socket's state to the rule, when there is one. Any thread.
    void Report(SideState state, const MString& detail = MString(), std::uint32_t nextAttempt = 0) {
        if (Rule) Rule->ReportSide(Side, state, detail, nextAttempt);
    }
    /// Queues a line in the rule's colour, tagged with the rule, this socket and kind, when the rule's
    /// journaling level keeps lines of that kind (read now: a changed level applies to the next line).
    /// Any thread.
    void Journal(MString text, TLineKind kind);
    /// The tag of this socket's lines of a kind.
    TLineTag Tag(TLineKind kind) const {
        return TLineTag{Rule ? Rule->Id : 0, static_cast<std::uint8_t>(Side + 1), kind};
    }
    /// Whether the rule passes half-closes on (its HalfClose option).
    bool HalfCloseOn() const { return Rule && Rule->Options.HalfClose > 0; }

    /// Fixes the name Name() returns; concrete constructors, before any thread of the pair runs.
    void SetName(MString name) { NameText = std::move(name); }

private:
    // The loop's own, from here on; each begins by asserting it.
    void LoopOnly() const { PairLoop().AssertInLoopThread(); }
    // One reading of the clock for a step of the transfer, taken when its first stamp needs it and
    // shared by the rest (the rule's LastActivity, the sockets' Heard and Sent).
    class StepClock {
    public:
        double Unix();
    private:
        double Value = 0;
        bool Read = false;
    };
    void StopHere();
    void Unlink();
    void MoveTo(LinkState next);
    static void Transfer(cTcpConnection& from, cTcpConnection* to, bool canRead);
    static void SendHeld(cTcpConnection& from, cTcpConnection& to, StepClock& clock);
    std::size_t SendOut(cTcpConnection& source, const std::uint8_t* data, std::size_t n, StepClock& clock);
    void Delivered(cTcpConnection& source, const std::uint8_t* data, std::size_t sent, StepClock& clock);
    void Heard(StepClock& clock);
    void Keep(const std::uint8_t* data, std::size_t n);
    void EndOfInput(cTcpConnection* to, bool broken);
    void TakeEnd();
    void Fail(const MString& failure);
    void FailIfSendFailed();
    void StartTail();
    void TailProgress();
    void CheckTail();
    void GiveUpTail();
    void EndConnection(bool rebuild = false);
    /// Leaves the served connection alone from now on: unwatched, its timers cancelled, no longer served.
    /// Its socket is its handler's; the state is the caller's to move.
    void StopServing();
    void Detach();
    void HalfClosed();
    void Refresh();
    bool Reading() const {
        return Served && (StateValue == LinkState::Open || StateValue == LinkState::OutputEnded);
    }
    bool Sending() const {
        return Served && (StateValue == LinkState::Open || StateValue == LinkState::InputEnded);
    }
    bool InputDone() const { return StateValue == LinkState::InputEnded || StateValue == LinkState::Finished; }
    bool Ending() const { return StateValue == LinkState::Closed || StateValue == LinkState::Finished; }

    MString NameText;
    cTcpConnection* Peer = nullptr;     // not owned; whose RxBuffer this endpoint sends out
    TIdIOHandler* Served = nullptr;     // not owned; the connection the loop serves, while it does
    int ServedFd = -1;
    unsigned WatchedEvents = 0;
    std::size_t Held = 0;               // RxBuffer's size, kept beside it
    LinkState StateValue = LinkState::Idle;
    bool RebuildAsked = false;          // the connection ended and asked for the pair's rebuild
    platform::IoLoop::TimerId HalfCloseTimer = 0;  // ends a pair half-closed for too long
    platform::IoLoop::TimerId TailTimer = 0;       // gives up a tail the peer does not take
    std::int64_t TailProgressMs = 0;    // steady ms when the peer last took some of the tail
    MString FailureText;                // why it Failed (or why the send failed)
    bool SendFailed = false;            // a send failed under the source's buffer lock; Fail follows

    // The thread that drives the pair's own.
    bool Holding = false;               // Open held the loop; Close lets it go
    bool Closing = false;               // BeginClose has queued the stop
    std::unique_ptr<std::binary_semaphore> Stopped;  // released by the loop once the stop has run
};
