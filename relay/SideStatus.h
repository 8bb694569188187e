// What one socket of a rule is doing: the grid's state marks, the control socket's status answer.
#pragma once

#include <cstdint>

#include "MString.h"

/// The state of one socket of a rule. Written by the rule's endpoints (and by the pair's start and
/// release), read by anyone through RuleData::Side.
enum class SideState : std::uint8_t {
    Inactive,    // no pair runs for the rule, or the port cannot be used
    Listening,   // a listening socket waits for its client
    Connected,   // a client is held, or the outgoing connection is up; Peer names the other end
    Connecting,  // an outgoing connect attempt is under way; Target names where to
    Waiting,     // an outgoing connection waits for its next attempt (NextAttempt), after a loss
    Failing,     // the last attempt failed (LastError); the next one is due at NextAttempt (0: next pass)
    Silent,      // Connected, but the far end has sent nothing for longer than the socket's alarm time
};

/// The text form used by the control protocol and in tests: "inactive", "listening", ..., "silent".
const char* SideStateName(SideState state);

/// One socket's state with its details. A plain value; copied out under the rule's status lock.
///
/// Times are seconds since 1970 of the installed clock (time32's), 0 for never:
///  - Heard: the last bytes read from the far end of this socket (whoever was connected then);
///  - Sent: the last bytes written to it;
///  - Since: when State last changed (for Connected: when the connection began).
/// A connected socket whose far end has been quiet (QuietSince) for longer than the socket's alarm time
/// (its Alarm option, minutes; 0: never) is reported Silent.
struct SideStatus {
    SideState State = SideState::Inactive;
    MString Peer;                     // Connected: the other end, "ip:port"
    MString Target;                   // connecting socket: "host:port"; listening: "port N" as bound
    MString LastError;                // the last failure's message (kept until the next success)
    std::uint32_t NextAttempt = 0;    // Waiting/Failing on a connecting socket: time32() of the next attempt
    std::uint32_t Connections = 0;    // connections made on this socket since the rule was loaded
    std::uint32_t Failures = 0;       // failed starts or connect attempts since the rule was loaded
    std::uint32_t Refused = 0;        // listening: clients turned away because the socket held one
    std::int64_t Heard = 0;           // the far end's last bytes arrived then; 0: never
    std::int64_t Sent = 0;            // the last bytes went out to the far end then; 0: never
    std::int64_t Since = 0;           // State has held since then; 0: since the rule was loaded

    /// Whether the far end is connected (Connected or Silent).
    bool Connected() const { return State == SideState::Connected || State == SideState::Silent; }
    /// Since when a connected far end has sent nothing: its last bytes, or the connection's start when
    /// they came before it (or never). 0 when neither is known.
    std::int64_t QuietSince() const { return Heard > Since ? Heard : Since; }
};

/// Whether a connected socket whose status is status counts as silent at now (seconds since 1970) with
/// an alarm time of alarmMinutes (0: never).
bool SilentAt(const SideStatus& status, std::int32_t alarmMinutes, std::int64_t now);
