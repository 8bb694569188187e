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
// A buffer is always drained toward the peer's socket, under the buffer owner's BufferLock; the data
// line names the receiving socket first: "Srv 5001->10.0.0.7:502: ...".
//
// Each endpoint's own thread accepts or connects and journals the connection; while the connection
// lasts it waits, and the pair's I/O loop (one thread for many pairs) runs both endpoints' pumps as
// their sockets become ready, so that a busy relay serves many chunks per wake-up.
//
// Who owns what:
//  - the thread that drives the pair (the main thread) opens, closes and destroys the endpoints;
//  - the endpoint's own thread owns the connection's life: it makes it, hands it to the loop (Serve),
//    waits, takes it back and journals its end;
//  - while a connection is served, the pair's loop thread is the only one that reads its socket and
//    changes its watched events; sends to it come from the loop too (both endpoints of a pair share
//    a loop), under the sender's source BufferLock;
//  - one wake-up event per endpoint serves the pair (the loop let the connection go, Close) and the
//    thread's cancel signal alike.
//
// The life of one connection, as the endpoint's thread sees it:
//
//   none --accepted / connected--> served (in the loop) --far end closed--> ended
//     ended, nothing held --------------------------------> lost (LastActivity 0: the pair is rebuilt)
//     ended, bytes held   --peer took them, or took none
//                            for TailDeliveryLimitMs -----> lost
//   served --a send failed--> lost at once;  any state --Close--> none (the pair is being stopped)
//
// With the rule's half-close option, a far end that has ended is not the connection's end: once the
// bytes it sent have gone out, the peer's socket stops sending (shutdown of writing), and the other
// direction flows on. A socket whose far end has ended and whose own sending has been ended too has
// finished: it leaves the loop as above. A pair still half-closed after the option's seconds is lost.
//
// Stopping is two-step, so that many pairs stop together: BeginClose tells the threads to stop and
// returns; Close then waits for them, forcing those that do not leave by StopWaitMs after the signal.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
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

/// One socket of a running pair. Open, Close and destruction run on the thread that drives the pair;
/// Serve on the endpoint's own thread; Pump on the pair's I/O loop.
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

    /// One relay step over this endpoint's connection, without waiting: when events hold
    /// IoLoop::Readable, reads what the socket holds (only while RxBuffer is within RxBufferLimit) and
    /// sends it on at once as far as the peer's socket takes it, keeping the rest in RxBuffer; then
    /// sends what the peer holds. A connection found closed sets the rule's LastActivity to 0. The
    /// pair's I/O loop; raises what the handler raises.
    void Pump(TIdIOHandler* handler, unsigned events);
    /// The I/O loop's call for the served connection: one Pump step; a connection that has ended or
    /// failed leaves the loop, and Serve returns.
    void OnReady(unsigned events) override;

    MCriticalSection BufferLock;                 // guards RxBuffer
    ByteBuffer RxBuffer GUARDED_BY(BufferLock);  // received here, not yet sent on by the peer
    std::atomic<std::uint32_t>* SentCounter = nullptr;  // not owned; the rule's counter this endpoint's sends add to
    RuleData* Rule = nullptr;                    // not owned
    int Side = 0;                                // 0: socket 1 of the rule, 1: socket 2 (status reports)
    std::atomic<cTcpConnection*> Peer{nullptr};  // not owned; whose RxBuffer this endpoint sends out

protected:
    /// Empties the peer's Peer, then this one's, each once no write step that uses it is under way.
    void Unlink();
    /// Makes handler the connection the peer's thread may send to directly (null: none).
    void Publish(TIdIOHandler* handler);
    /// Whether a connection is published.
    bool HasConnection();
    /// Hands the connection to the pair's I/O loop and waits until it has ended (found closed, or a
    /// send failed), running (if given) turns false, or the thread is cancelled; the connection has
    /// left the loop when it returns. Raises Exception with the failed send's message. Endpoint's own
    /// thread; cancellable.
    void Serve(TIdIOHandler* handler, const std::atomic<bool>* running);
    /// Reports this socket's state to the rule, when there is one.
    void Report(SideState state, const MString& detail = MString(), std::uint32_t nextAttempt = 0) {
        if (Rule) Rule->ReportSide(Side, state, detail, nextAttempt);
    }
    /// Queues a line in the rule's colour.
    void Journal(const MString& text);
    /// The connection has ended: sets the rule's LastActivity to 0 so that the pair is rebuilt, and
    /// keeps it there against chunks whose sends were under way. Endpoint's own thread.
    void ConnectionLost();
    /// After Serve has returned because the far end closed: the bytes received before that end still
    /// go out on the peer's socket, as long as the peer takes some within TailDeliveryLimitMs (else a
    /// line says how many were not delivered); then ConnectionLost. Endpoint's own thread; returns
    /// early when running (if given) turns false; cancellable.
    void DeliverTailThenLose(const std::atomic<bool>* running);
    /// A new connection has begun; its chunks stamp LastActivity again. Endpoint's own thread.
    void ConnectionMade();
    /// Whether the rule passes half-closes on (its HalfClose option).
    bool HalfCloseOn() const { return Rule && Rule->Options.HalfClose > 0; }

    /// Fixes the name Name() returns; concrete constructors, before any thread of the pair runs.
    void SetName(MString name) { NameText = std::move(name); }

    platform::WakeEvent Wake;  // wakes this endpoint's thread: the connection ended, or closing

private:
    std::size_t ReadShort(TIdIOHandler* handler);
    std::size_t ReadIntoBuffer(TIdIOHandler* handler);
    unsigned WantedEvents(const cTcpConnection* peer);
    void Refresh(const cTcpConnection* peer = nullptr);
    void EndServing(const std::exception* failure);
    void LeaveLoop();
    void SendAtOnce();
    bool WriteStep(TIdIOHandler* handler);
    bool PeerHasBytes();
    bool SendBytesOf(cTcpConnection& source, TIdIOHandler* handler, bool raise, bool wakeSource)
        REQUIRES(source.BufferLock);
    void Delivered(cTcpConnection& source, const std::uint8_t* data, std::size_t sent);
    void EndOfInput();
    void PassEndOn();
    void TakeEnd(TIdIOHandler* handler);
    bool Finished(const TIdIOHandler* handler) const;
    void CheckHalfCloseLimit();

    std::shared_mutex PeerGuard;  // held shared while a step of this endpoint uses Peer
    std::mutex IOGuard;           // guards CurrentIO
    TIdIOHandler* CurrentIO = nullptr;  // not owned
    std::atomic<std::size_t> Pending{0};  // RxBuffer's size, readable without BufferLock
    std::atomic<bool> Lost{false};        // the connection ended; the rule waits for its rebuild
    // Half-close (only with the rule's option): the far end has ended; our socket's sending has been
    // ended because the peer's far end had; steady ms of the first of the two, 0: neither yet.
    std::atomic<bool> InputEnded{false};
    std::atomic<bool> OutputEnded{false};
    std::atomic<std::int64_t> HalfClosedAtMs{0};
    MString NameText;
    std::mutex WatchLock;               // guards Watched and WatchedEvents
    TIdIOHandler* Watched = nullptr;    // not owned; the connection the loop serves, while it does
    unsigned WatchedEvents = 0;
    platform::IoLoop* Loop = nullptr;   // the pair's loop, chosen by its rule
    int ServedFd = -1;                  // the socket Serve added to the loop; endpoint's thread only
    std::atomic<bool> Ended{false};     // the loop has let the connection go
    bool Failed = false;                // ... because a send failed; written before Ended
    MString FailureText;
};
