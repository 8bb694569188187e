// One rule: two sockets, how its data is journalled, its counters and its running pair.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Locks.h"
#include "MString.h"
#include "RuleOptions.h"
#include "RuleRecord.h"
#include "SideStatus.h"
#include "SysTypes.h"

class ProxySrv;

/// The Id a window gives its copy of a service's rule id: never one of the window's own rules' Ids.
constexpr std::uint32_t RemoteRuleId(std::uint32_t serviceId) { return serviceId | 0x80000000u; }

/// A rule, owned by the registry. Counters and LastActivity are written by the pair's I/O loop (and
/// LastActivity by the supervisor on the main thread) and read by the main thread without a lock;
/// everything else changes on the main thread only.
struct RuleData {
    RuleData();
    ~RuleData();
    RuleData(const RuleData&) = delete;
    RuleData& operator=(const RuleData&) = delete;

    /// Stops and frees the running pair, if any, and sets LastActivity to 0. Main thread only.
    void ReleaseProxy();
    /// Tells the running pair, if any, to stop without waiting for its threads; ReleaseProxy must
    /// follow. Rules released together are told first, so that their waits overlap. Main thread only.
    void BeginRelease();

    /// Names the rule in its journal lines for as long as the process runs, whatever its number becomes
    /// when rules before it are deleted: unique among the rules made by this process. A window's copy of a
    /// service's rule takes the service's (RemoteRuleId). Main thread; read by the pair's loop.
    std::uint32_t Id;
    std::int32_t Port1 = 0;
    std::int32_t Port2 = 0;
    MString Host1;  // empty: socket 1 listens
    MString Host2;  // empty: socket 2 listens
    bool AsHex = false;
    std::atomic<std::uint32_t> RxBytes1{0};  // received on socket 1, sent on socket 2; wraps at 2^32
    std::atomic<std::uint32_t> RxBytes2{0};  // received on socket 2, sent on socket 1
    // The same bytes in 64 bits since the rule was loaded or added, for monitoring: they only grow
    // (clearing the counters and editing the rule leave them alone) and never wrap.
    std::atomic<std::uint64_t> RxTotal1{0};
    std::atomic<std::uint64_t> RxTotal2{0};
    std::atomic<TDateTime> LastActivity{0};  // 0: due for a (re)start
    TColor Color = 0;
    RuleOptions Options;  // all at their defaults: the plain relay
    std::unique_ptr<ProxySrv> Proxy;  // owning
    MString StartFailure;  // why the last start failed, empty once one succeeds; the supervisor's own
    // Each socket's alarm, on the rule so that a rebuilt pair or a reload of the unchanged rule keeps it.
    // The supervisor's own (main thread): AlarmWatched is since when the socket's silence counts (the first
    // pass that saw its alarm time), AlarmSince when its alarm began; seconds since 1970, 0 for none. A
    // rule mirrored from another process gets AlarmSince from that process's status.
    std::int64_t AlarmWatched[2] = {0, 0};
    std::int64_t AlarmSince[2] = {0, 0};

    /// The stored fields (ports, hosts, colour, presentation, options) as one record.
    RuleRecord Record() const;
    /// Sets the stored fields from record and forgets StartFailure; counters, activity and the pair are
    /// left alone. Main thread only, with no pair running (a running pair reads the fields).
    void Assign(const RuleRecord& record);
    /// Takes record's stored fields. When record keeps the rule's sockets as they are (SameSockets), a
    /// running pair takes the rest on its I/O loop and keeps its connections, and true is returned; when
    /// it does not, the pair is released first (LastActivity 0: the next pass builds it anew) and false is
    /// returned. A record that disables the rule releases the pair either way. Counters are left alone.
    /// Main thread only.
    bool Change(const RuleRecord& record);

    /// What socket 1 (side 0) or socket 2 (side 1) is doing now, with its Heard and Sent times. A
    /// connected socket whose far end has been quiet longer than its Alarm option is reported Silent
    /// (a mirrored rule's state is shown as its own process reported it). Any thread that may read the
    /// rule's options (the thread that drives the rules).
    SideStatus Side(int side) const;
    /// Endpoints report a new state of their socket. Entering Connected counts a connection, entering
    /// Failing a failure; a success clears LastError. detail is Peer for Connected, LastError for
    /// Failing, Target otherwise (an empty detail keeps the Target known). Any thread.
    void ReportSide(int side, SideState state, const MString& detail = MString(), std::uint32_t nextAttempt = 0);
    /// Sets a socket's state as a whole, its Heard and Sent times included: a rule that mirrors one
    /// running in another process. Any thread.
    void SetSide(int side, const SideStatus& status);

    /// A listening socket turned a client away because it held one: counts it in the socket's Refused and
    /// says whether a journal line is due (at most one a second for the rule, by time32() now); when one
    /// is, unshown is how many went unjournalled since the last. Any thread.
    bool TurnedAway(int side, std::uint32_t now, std::uint32_t& unshown);

    /// The pair's loop stamps a socket's traffic: bytes read from its far end (Heard) or written to it
    /// (Sent), at unixSeconds (the clock reading the chunk already took). Relaxed stores, no lock: the
    /// chunk path's own. Any thread.
    void StampHeard(int side, double unixSeconds) {
        HeardAt[side].store(static_cast<std::int64_t>(unixSeconds), std::memory_order_relaxed);
    }
    void StampSent(int side, double unixSeconds) {
        SentAt[side].store(static_cast<std::int64_t>(unixSeconds), std::memory_order_relaxed);
    }
    /// When the socket's far end last sent bytes (seconds since 1970, 0: never), without the status lock.
    /// Any thread.
    std::int64_t HeardSeconds(int side) const { return HeardAt[side].load(std::memory_order_relaxed); }

private:
    mutable MMutex StatusLock;  // a leaf: nothing is taken while it is held
    SideStatus Sides[2] GUARDED_BY(StatusLock);  // Heard and Sent are kept below, not here
    bool Mirrored GUARDED_BY(StatusLock) = false;  // SetSide gave the states: they are shown as given
    std::uint32_t TurnedAwayLineAt GUARDED_BY(StatusLock) = 0;  // time32() of the last line; 0: none yet
    std::uint32_t TurnedAwayUnshown GUARDED_BY(StatusLock) = 0;
    std::atomic<std::int64_t> HeardAt[2]{};  // seconds since 1970; 0: never
    std::atomic<std::int64_t> SentAt[2]{};
};
