// The listening endpoint.
#include "cTcpSrvConnection.h"

#include "Clock.h"
#include "Exception.h"
#include "Formats.h"
#include "NetSocket.h"
#include "Richlogclass.h"

namespace {
constexpr TColor RefusedColor = 255;  // red, as the other failures
}

cTcpSrvConnection::cTcpSrvConnection(std::int32_t port) : Port(port) { SetName(GetName()); }

cTcpSrvConnection::~cTcpSrvConnection() {
    Close();
    UnlinkFromOwner();  // an endpoint that was never opened may still be linked
}

void cTcpSrvConnection::Open() {
    Close();
    Server = std::make_unique<TIdTCPServer>();
    Server->OnConnect = [this](TIdContext* c) { ServerConnect(c); };
    Server->OnDisconnect = [this](TIdContext* c) { ServerDisconnect(c); };
    Server->OnExecute = [this](TIdContext* c) { ServerExecute(c); };
    Server->OnAcceptShortage = [this](const MString& why) {
        Journal(u"Не удалось принять клиента на порту сервера " + IntToStr(Server->BoundPort()) + u": " + why +
                    u"; повтор после паузы",
                TLineKind::Error);
    };
    Server->OnListenFailure = [this](const MString& why) {
        Journal(u"Не удалось слушать порт " + IntToStr(Server->BoundPort()) + u": " + why, TLineKind::Error);
        Report(SideState::Failing, why);
        if (Rule) Rule->LastActivity.store(0);
    };
    if (Port < 0 || Port > 65535)
        throw Exception("Could not bind socket to port " + std::to_string(Port) + ": port out of range");
    Server->DefaultPort = static_cast<std::uint16_t>(Port);
    Server->MaxConnections = 1;
    Options = Rule ? Rule->Options.Sides[Side] : SideOptions{};
    Server->BindAddress = Options.Bind.ToUtf8();
    TakeOptions();
    Server->OnTurnAway = [this](const TIdContext* held, const std::string& ip, std::uint16_t port) {
        TurnAway(held, ip, port);
    };
    HoldLoop();
    Server->Loop = &PairLoop();
    Server->SetActive(true);
    Report(SideState::Listening, u"port " + IntToStr(Server->BoundPort()));
}

void cTcpSrvConnection::TakeOptions() {
    Server->KeepAlive = Options.KeepAlive;
    if (!Options.AllowList.empty())
        Server->OnCheckPeer = [this](const sockaddr* peer) { return CheckPeer(peer); };
    else
        Server->OnCheckPeer = nullptr;
    if (Options.ReplaceClient)
        Server->OnReplace = [this](const TIdContext* held, const std::string& ip, std::uint16_t port) {
            ReplaceHeld(held, ip, port);
        };
    else
        Server->OnReplace = nullptr;
}

void cTcpSrvConnection::OptionsChanged() {
    PairLoop().AssertInLoopThread();
    if (!Server || !Rule) return;
    // The bind address stays: another one makes another socket, and the pair is rebuilt for that.
    const MString bind = Options.Bind;
    Options = Rule->Options.Sides[Side];
    Options.Bind = bind;
    TakeOptions();
    TIdContext* held = Server->Client();
    if (!held) return;
    platform::ChangeKeepAlive(held->Connection->IOHandler->Fd(), Options.KeepAlive);
    sockaddr_storage peer{};
    if (Options.AllowList.empty() ||
        (Server->ClientAddress(peer) && SourceAllowed(Options.AllowList, reinterpret_cast<const sockaddr*>(&peer))))
        return;
    ReLog.AddLine(RefusedColor,
                  u"Клиент " + HostPortText(held->Binding->PeerIP, held->Binding->PeerPort) +
                      u" отключён от порта сервера " + IntToStr(Port) + u": адреса нет среди разрешённых",
                  Tag(TLineKind::Error));
    // Its connection ends as one the client closed: the disconnect line follows, as ever.
    if (Serving())
        DropServed();
    else
        Server->EndClient();
}

MString cTcpSrvConnection::GetName() { return u"Srv " + IntToStr(Port); }

bool cTcpSrvConnection::IsConnected() { return Server && Server->Active(); }

void cTcpSrvConnection::Close() {
    if (Server) {
        // The loop unlinks the pair and stops the server there: the served client ends with its line.
        FinishClose();
        Server.reset();
    }
    Server.reset();
}

void cTcpSrvConnection::StopOnLoop() {
    if (Server) Server->Stop();
}

MString cTcpSrvConnection::ClientTail(const TIdContext* context) const {
    return IntToStr(Server->BoundPort()) + u" (" + HostPortText(context->Binding->PeerIP, context->Binding->PeerPort) +
           u")";
}

bool cTcpSrvConnection::CheckPeer(const sockaddr* peer) {
    if (SourceAllowed(Options.AllowList, peer)) return true;
    const std::uint32_t now = time32();
    if (RefusedLineAt != 0 && now - RefusedLineAt < 1) {
        ++RefusedUnshown;
        return false;
    }
    const auto* full = reinterpret_cast<const sockaddr_storage*>(peer);
    MString line = u"Клиент " +
                   HostPortText(MString::FromUtf8(platform::AddressText(peer, sizeof *full)), platform::AddressPort(peer)) +
                   u" не допущен к порту сервера " + IntToStr(Port) +
                   u": адреса нет среди разрешённых";
    if (RefusedUnshown > 0) line += u" (ещё не показано: " + IntToStr(RefusedUnshown) + u")";
    ReLog.AddLine(RefusedColor, std::move(line), Tag(TLineKind::Error));
    RefusedLineAt = now;
    RefusedUnshown = 0;
    return false;
}

void cTcpSrvConnection::ReplaceHeld(const TIdContext* held, const std::string& ip, std::uint16_t port) {
    // Before the line: from here on what the peer sends waits for the newcomer instead of going out
    // on the connection being replaced. The server then ends the held client (its line) and serves the
    // newcomer.
    Withdraw();
    Journal(u"Клиент " + HostPortText(MString::FromUtf8(ip), port) + u" занимает место клиента " +
                HostPortText(held->Binding->PeerIP, held->Binding->PeerPort) + u" на порту сервера " +
                IntToStr(Server->BoundPort()),
            TLineKind::Connection);
}

void cTcpSrvConnection::TurnAway(const TIdContext* held, const std::string& ip, std::uint16_t port) {
    std::uint32_t unshown = 0;
    if (!Rule || !Rule->TurnedAway(Side, time32(), unshown)) return;
    MString line = u"Клиент " + HostPortText(MString::FromUtf8(ip), port) + u" не допущен к порту сервера " +
                   IntToStr(Server->BoundPort()) + u": порт занят клиентом " +
                   HostPortText(held->Binding->PeerIP, held->Binding->PeerPort);
    if (unshown > 0) line += u" (ещё не показано: " + IntToStr(static_cast<std::int64_t>(unshown)) + u")";
    line += u". Чтобы вернувшееся устройство занимало место прежнего, включите в параметрах правила «Новый клиент "
            u"заменяет прежнего» (ReplaceClient" + IntToStr(Side + 1) + u"=1)";
    ReLog.AddLine(RefusedColor, std::move(line), Tag(TLineKind::Error));
}

void cTcpSrvConnection::ServerConnect(TIdContext* context) {
    // The line comes before the connection is handed to the pump (ServerExecute), so that no data
    // line of it precedes this one.
    Journal(u"Удаленный клиент подключился к порту сервера " + ClientTail(context), TLineKind::Connection);
    Report(SideState::Connected, HostPortText(context->Binding->PeerIP, context->Binding->PeerPort));
}

void cTcpSrvConnection::ServerDisconnect(TIdContext* context) {
    // The connection has left the pump: nothing is sent to it any more.
    Withdraw();
    Journal(u"Удаленный клиент отключился от сервера " + ClientTail(context), TLineKind::Connection);
    Report(Server && Server->Active() ? SideState::Listening : SideState::Inactive);
}

void cTcpSrvConnection::ServerExecute(TIdContext* context) { Attach(context->Connection->IOHandler); }

void cTcpSrvConnection::ConnectionOver(bool, const MString&) {
    // A client whose connection failed (a send it refused) is ended as one that left: the server
    // journals the disconnect line and serves the next client.
    if (Server) Server->EndClient();
}
