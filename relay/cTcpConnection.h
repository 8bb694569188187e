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
// Each endpoint's own thread accepts or connects and journals the connection; while the connection
// lasts it waits, and the pair's I/O loop (one thread for many pairs) runs both directions as the
// sockets become ready, so that a busy relay serves many chunks per wake-up.
//
// Who owns what:
//  - the thread that drives the pair (the main thread) opens, closes and destroys the endpoints, and
//    links them (Peer) before any of their threads runs;
//  - the endpoint's own thread owns the connection's life outside the loop: it makes it, hands it to
//    the loop (Serve: "attach"), waits, takes it back ("detach") and journals its end;
//  - the pair's I/O loop is the only owner of everything a served connection moves: both sockets'
//    reads, sends and watched events, Peer, RxBuffer, the connection's state and the rule's
//    LastActivity stamps. Other threads hand it work as tasks (IoLoop::RunAndWait) and never touch
//    these directly; BufferLock is kept around RxBuffer for the rare reader outside the loop and is
//    never contended on the chunk path. A chunk takes BufferLock and the journal's lock, nothing else;
//  - one wake-up event per endpoint serves the pair (the loop let the connection go, Close) and the
//    thread's cancel signal alike.
//
// The life of one connection (LinkState), written by the loop only:
//
//   Idle --attach--> Open --far end closed--> Closed --(tail delivered, or given up)--> Lost
//   Open --a send to it or a read from it failed--> Failed --> Lost
//   Open, with the rule's half-close option:
//     --far end ended--> InputEnded --its bytes out, our sending ended too--> Finished --> Lost
//     --peer's far end ended and its bytes are out: our sending ended--> OutputEnded --far end ended--> Finished
//   Open / InputEnded / OutputEnded --withdrawn (replaced) or detached (closing)--> Idle
//   Lost: the rule waits for its rebuild (LastActivity 0), and no chunk stamps LastActivity again.
//
// Closed, Finished and Failed leave the loop (the socket is watched for nothing and not sent to); the
// endpoint's thread then sees that Serve has returned. A pair still half-closed after the option's
// seconds is lost. Bytes received before a close still go out on the peer's socket (the tail), as
// long as the peer takes some within TailDeliveryLimitMs.
//
// Stopping is two-step, so that many pairs stop together: BeginClose tells the threads to stop and
// returns; Close then waits for them, forcing those that do not leave by StopWaitMs after the signal.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "ByteBuffer.h"
#include "IoLoop.h"
#include "Locks.h"
#include "MString.h"
#include "RuleData.h"
#include "TcpIOHandler.h"
#include "WakeEvent.h"

/// Above this many held bytes an endpoint stops reading its socket until the peer has sent them on,
/// so TCP flow control holds the sender back and no byte is ever dropped.
constexpr std::size_t RxBufferLimit = 100000;
/// The most one read step takes from the socket.
constexpr std::size_t ReadChunk = 128 * 1024;
/// A read step that finds the receive buffer empty first reads this much into a buffer on the stack
/// and hands it straight to the peer's socket: short messages need no heap buffer at all.
constexpr std::size_t ShortRead = 2048;
/// How long an endpoint thread without a connection to serve waits: until Close wakes it (-1: no
/// time limit).
constexpr int PumpIdleWaitMs = -1;
/// How long the bytes of a connection that has ended may wait for its peer to take them: a peer that
/// takes none of them for this long is given up (a journal line counts what was not delivered).
constexpr int TailDeliveryLimitMs = 60000;

/// The state of the connection an endpoint serves, as its pair's loop sees it (see above).
enum class LinkState : std::uint8_t { Idle, Open, InputEnded, OutputEnded, Closed, Finished, Failed, Lost };

/// One socket of a running pair. Open, Close and destruction run on the thread that drives the pair;
/// Serve on the endpoint's own thread; OnReady and Transfer on the pair's I/O loop.
class cTcpConnection : public platform::IoWatcher {
public:
    cTcpConnection();
    virtual ~cTcpConnection();
    cTcpConnection(const cTcpConnection&) = delete;
    cTcpConnection& operator=(const cTcpConnection&) = delete;

    /// Creates the TCP component and starts listening or connecting, with the thread that pumps.
    virtual void Open() = 0;
    /// The endpoint's name in journal lines.
    virtual MString GetName() = 0;
    /// GetName's text as the concrete endpoint fixed it at construction; any thread.
    const MString& Name() const { return NameText; }
    /// Whether the TCP component is up.
    virtual bool IsConnected() = 0;
    /// Unlinks the pair, stops and frees the TCP component and its threads.
    virtual void Close() = 0;
    /// Tells the endpoint's threads to stop without waiting for them; Close, which must follow, then
    /// waits. Stopping many endpoints this way first makes their waits overlap. Same thread as Close.
    virtual void BeginClose() {}

    /// Links two endpoints of one pair (each sends what the other receives). The thread that drives
    /// the pair, before either is opened.
    static void Link(cTcpConnection& a, cTcpConnection& b);
    /// The endpoint linked with this one, null once unlinked. Any thread (asks the pair's loop).
    cTcpConnection* LinkedPeer();

    /// One relay step of this endpoint over handler, the connection the loop serves for it, without
    /// waiting: when events hold IoLoop::Writable, what the peer holds goes out on this socket; when
    /// they hold IoLoop::Readable, what this socket has goes on to the peer's (Transfer, one direction
    /// each). The pair's I/O loop only.
    void Pump(TIdIOHandler* handler, unsigned events);
    /// The I/O loop's call for the served connection: one Pump step.
    void OnReady(unsigned events) override;

    MCriticalSection BufferLock;                 // guards RxBuffer
    ByteBuffer RxBuffer GUARDED_BY(BufferLock);  // received here, not yet sent on by the peer
    std::atomic<std::uint32_t>* SentCounter = nullptr;  // not owned; the rule's counter this endpoint's sends add to
    RuleData* Rule = nullptr;                    // not owned
    int Side = 0;                                // 0: socket 1 of the rule, 1: socket 2 (status reports)

protected:
    /// Unlinks the pair: once it returns, neither endpoint sends the other's bytes. Wakes the peer's
    /// thread.
    void Unlink();
    /// Hands the connection to the pair's I/O loop and waits until it has left the loop (closed, ended
    /// both ways, or failed), KeepServing turns false, or the thread is cancelled; the connection is
    /// back with this thread when it returns. Raises Exception with the failure's message. Endpoint's
    /// own thread; cancellable.
    void Serve(TIdIOHandler* handler);
    /// Whether the endpoint's thread goes on serving its connection (false: closing, or the connection
    /// is being replaced; a Wake.Signal follows the change). Endpoint's own thread.
    virtual bool KeepServing() { return true; }
    /// The loop stops serving the connection at once: nothing more is read from it or sent to it, and
    /// what the peer holds waits for the next connection; Serve then returns. Endpoint's own thread.
    void Withdraw();
    /// Whether the endpoint is still linked with its peer. Endpoint's own thread.
    bool Linked() { return LinkedPeer() != nullptr; }
    /// Reports this socket's state to the rule, when there is one.
    void Report(SideState state, const MString& detail = MString(), std::uint32_t nextAttempt = 0) {
        if (Rule) Rule->ReportSide(Side, state, detail, nextAttempt);
    }
    /// Queues a line in the rule's colour.
    void Journal(const MString& text);
    /// The connection has ended: the rule's LastActivity becomes 0 so that the pair is rebuilt, and
    /// stays there against chunks still under way. Endpoint's own thread (runs on the pair's loop).
    void ConnectionLost();
    /// After Serve has returned because the far end closed: the bytes received before that end still
    /// go out on the peer's socket, as long as the peer takes some within TailDeliveryLimitMs (else a
    /// line says how many were not delivered); then ConnectionLost. Endpoint's own thread; returns
    /// early when KeepServing turns false; cancellable.
    void DeliverTailThenLose();
    /// Whether the rule passes half-closes on (its HalfClose option).
    bool HalfCloseOn() const { return Rule && Rule->Options.HalfClose > 0; }

    /// Fixes the name Name() returns; concrete constructors, before any thread of the pair runs.
    void SetName(MString name) { NameText = std::move(name); }

    platform::WakeEvent Wake;  // wakes this endpoint's thread: the connection ended, or closing

private:
    platform::IoLoop& PairLoop() const;
    // The loop's own, from here on.
    static void Transfer(cTcpConnection& from, cTcpConnection* to, bool canRead);
    static void SendHeld(cTcpConnection& from, cTcpConnection& to);
    std::size_t SendOut(cTcpConnection& source, const std::uint8_t* data, std::size_t n);
    void Delivered(cTcpConnection& source, const std::uint8_t* data, std::size_t sent);
    void Keep(const std::uint8_t* data, std::size_t n);
    void EndOfInput(cTcpConnection* to);
    void TakeEnd();
    void Leave(LinkState why, const MString& failure = MString());
    void Refresh();
    void Attach(TIdIOHandler* handler);
    void Detach();
    void CheckHalfCloseLimit();
    bool Reading() const { return Served && (State == LinkState::Open || State == LinkState::OutputEnded); }
    bool Sending() const { return Served && (State == LinkState::Open || State == LinkState::InputEnded); }
    bool InputDone() const { return State == LinkState::InputEnded || State == LinkState::Finished; }
    bool InLoop() const {
        return State == LinkState::Open || State == LinkState::InputEnded || State == LinkState::OutputEnded;
    }

    MString NameText;
    cTcpConnection* Peer = nullptr;     // not owned; whose RxBuffer this endpoint sends out
    TIdIOHandler* Served = nullptr;     // not owned; the connection the loop serves, while it does
    int ServedFd = -1;                  // its socket, added to the loop by the endpoint's thread
    unsigned WatchedEvents = 0;
    std::size_t Held = 0;               // RxBuffer's size, kept beside it
    LinkState State = LinkState::Idle;
    std::int64_t HalfClosedAtMs = 0;    // steady ms of the connection's first half-close; 0: none
    MString FailureText;                // why it Failed
};
