// The listening endpoint: a local port that serves one remote client at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "RuleOptions.h"
#include "TcpServer.h"
#include "cTcpConnection.h"

/// A rule socket whose host is empty. Open, Close and destruction on the thread that drives the pair;
/// the three handlers on the server component's thread.
class cTcpSrvConnection : public cTcpConnection {
public:
    explicit cTcpSrvConnection(std::int32_t port = 0);
    ~cTcpSrvConnection() override;

    /// Closes, then listens on Port (its 16 bits; 0 lets the system choose). Raises Exception when
    /// the port cannot be taken; the inactive component then stays until Close.
    void Open() override;
    /// "Srv " and Port in decimal.
    MString GetName() override;
    /// Whether the server component exists and listens.
    bool IsConnected() override;
    /// Unlinks the pair, ends the served client (its disconnect line is journalled) and frees the
    /// component. Without a component it leaves Peer alone.
    void Close() override;
    /// Until a newcomer replaces the held client (the socket's ReplaceClient option).
    bool KeepServing() override { return Serving; }

    /// A client has connected: journals its line and lets the peer send to it.
    void ServerConnect(TIdContext* context);
    /// The client's connection has ended: journals its line.
    void ServerDisconnect(TIdContext* context);
    /// Serves the client's connection until it ends: the pair's I/O loop pumps it meanwhile.
    void ServerExecute(TIdContext* context);

    std::unique_ptr<TIdTCPServer> Server;
    std::int32_t Port = 0;  // as constructed: the data lines name the endpoint after it

private:
    MString ClientTail(TIdContext* context);
    /// The allow-list's check of a client about to be served; a refusal is journalled in red, at most
    /// one line a second, the next line counting those not shown. Server component's thread.
    bool CheckPeer(const sockaddr* peer);
    /// A newcomer takes the held client's place (the socket's ReplaceClient option): journals both
    /// addresses and ends the held client's serving without asking for the pair's rebuild. Server
    /// component's thread, from within the held client's wait.
    void ReplaceHeld(const TIdContext* held, const std::string& ip, std::uint16_t port);

    SideOptions Options;             // this socket's options, copied from the rule at Open
    std::uint32_t RefusedLineAt = 0; // time32() of the last refusal line
    std::uint32_t RefusedUnshown = 0;
    bool Serving = false;  // false ends the held client's wait: a newcomer replaces it; its thread's alone
    bool Replacing = false;            // the held client is being replaced; server component's thread
};
