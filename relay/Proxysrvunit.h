// The relay engine's entry header: the rule record, the running pair and its two endpoint kinds.
#pragma once

#include <memory>

#include "RuleData.h"
#include "cTcpConnection.h"

/// The running pair of one rule: socket 1's endpoint and socket 2's. Main thread only.
class ProxySrv {
public:
    explicit ProxySrv(RuleData* rule);
    ~ProxySrv();
    ProxySrv(const ProxySrv&) = delete;
    ProxySrv& operator=(const ProxySrv&) = delete;

    /// Builds, links and opens both endpoints and journals the activation line. Raises what Open raises.
    void Start();
    /// Gives the rule record's colour, presentation and options where the pair runs (on its I/O loop), and
    /// lets both endpoints take them: their connections stay. record must keep the rule's sockets
    /// (SameSockets); RuleData::Change makes sure of it. Waits for the loop.
    void Apply(const RuleRecord& record);
    /// Tells both endpoints to stop without waiting for their threads (Stop then waits).
    void BeginStop();
    /// Tells both endpoints to stop, then destroys socket 1's endpoint and socket 2's.
    void Stop();

    std::unique_ptr<cTcpConnection> Connections[2];
    RuleData* Rule;  // not owned
};
