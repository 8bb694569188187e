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
    /// Tells both endpoints to stop without waiting for their threads (Stop then waits).
    void BeginStop();
    /// Tells both endpoints to stop, then destroys socket 1's endpoint and socket 2's.
    void Stop();

    std::unique_ptr<cTcpConnection> Connections[2];
    RuleData* Rule;  // not owned
};
