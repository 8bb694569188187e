// The listening endpoint: a local port that serves one remote client at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "RuleOptions.h"
#include "TcpServer.h"
#include "cTcpConnection.h"

/// A rule socket whose host is empty: an acceptor on the pair's I/O loop. Open, Close and destruction on
/// the thread that drives the pair; the server's events on the loop.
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

    /// A client has connected: journals its line.
    void ServerConnect(TIdContext* context);
    /// The client's connection has ended: journals its line.
    void ServerDisconnect(TIdContext* context);
    /// Serves the client's connection: the pair's I/O loop pumps it from now on.
    void ServerExecute(TIdContext* context);

    std::unique_ptr<TIdTCPServer> Server;
    std::int32_t Port = 0;  // as constructed: the data lines name the endpoint after it

    /// Takes the socket's options anew: keepalive for the next client and the held one, the allow-list
    /// for the next client (a held client it refuses is closed with a red line), the replacing of a held
    /// client. The loop.
    void OptionsChanged() override;

protected:
    void StopOnLoop() override;
    void ConnectionOver(bool failed, const MString& failure) override;
    /// The socket's KeepPeer option: its client's leaving does not rebuild the pair, so the other
    /// socket's connection stays and what it sends meanwhile waits for the next client.
    bool KeepsPeerOnEnd() const override { return Options.KeepPeer; }

private:
    MString ClientTail(const TIdContext* context) const;
    /// Sets the server's events and keepalive from Options.
    void TakeOptions();
    /// The allow-list's check of a client about to be served; a refusal is journalled in red, at most
    /// one line a second, the next line counting those not shown.
    bool CheckPeer(const sockaddr* peer);
    /// A newcomer takes the held client's place (the socket's ReplaceClient option): the held
    /// connection leaves the pump without asking for the pair's rebuild, and one line names both.
    void ReplaceHeld(const TIdContext* held, const std::string& ip, std::uint16_t port);
    /// A newcomer was turned away because a client is held: counted, and journalled in red (at most one
    /// line a second for the rule) with both addresses and the option that lets a returning device in.
    void TurnAway(const TIdContext* held, const std::string& ip, std::uint16_t port);

    SideOptions Options;             // this socket's options, copied from the rule at Open
    std::uint32_t RefusedLineAt = 0; // time32() of the last refusal line; the loop's
    std::uint32_t RefusedUnshown = 0;
};
