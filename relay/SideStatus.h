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
};

/// The text form used by the control protocol and in tests: "inactive", "listening", ...
const char* SideStateName(SideState state);

/// One socket's state with its details. A plain value; copied out under the rule's status lock.
struct SideStatus {
    SideState State = SideState::Inactive;
    MString Peer;                     // Connected: the other end, "ip:port"
    MString Target;                   // connecting socket: "host:port"; listening: "port N" as bound
    MString LastError;                // the last failure's message (kept until the next success)
    std::uint32_t NextAttempt = 0;    // Waiting/Failing on a connecting socket: time32() of the next attempt
    std::uint32_t Connections = 0;    // connections made on this socket since the rule was loaded
    std::uint32_t Failures = 0;       // failed starts or connect attempts since the rule was loaded
};
