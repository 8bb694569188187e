// The listening endpoint.
#include "cTcpSrvConnection.h"

#include "Exception.h"
#include "Clock.h"
#include "Formats.h"
#include "NetSocket.h"
#include "Richlogclass.h"

namespace {
constexpr TColor RefusedColor = 255;  // red, as the other failures
}

cTcpSrvConnection::cTcpSrvConnection(std::int32_t port) : Port(port) { SetName(GetName()); }

cTcpSrvConnection::~cTcpSrvConnection() {
    Close();
    Unlink();  // an endpoint that was never opened may still be linked
}

void cTcpSrvConnection::Open() {
    Close();
    Server = std::make_unique<TIdTCPServer>();
    Server->OnConnect = [this](TIdContext* c) { ServerConnect(c); };
    Server->OnDisconnect = [this](TIdContext* c) { ServerDisconnect(c); };
    Server->OnExecute = [this](TIdContext* c) { ServerExecute(c); };
    Server->OnAcceptShortage = [this](const MString& why) {
        Journal(u"Не удалось принять клиента на порту сервера " + IntToStr(Server->BoundPort()) + u": " + why +
                u"; повтор после паузы");
    };
    if (Port < 0 || Port > 65535)
        throw Exception("Could not bind socket to port " + std::to_string(Port) + ": port out of range");
    Server->DefaultPort = static_cast<std::uint16_t>(Port);
    Server->ThreadWake = &Wake;  // one descriptor wakes the serving thread for both the pair and Close
    Server->MaxConnections = 1;
    Options = Rule ? Rule->Options.Sides[Side] : SideOptions{};
    Server->BindAddress = Options.Bind.ToUtf8();
    Server->KeepAlive = Options.KeepAlive;
    if (!Options.AllowList.empty()) Server->OnCheckPeer = [this](const sockaddr* peer) { return CheckPeer(peer); };
    if (Options.ReplaceClient)
        Server->OnReplace = [this](const TIdContext* held, const std::string& ip, std::uint16_t port) {
            ReplaceHeld(held, ip, port);
        };
    Server->SetActive(true);
    Report(SideState::Listening, u"port " + IntToStr(Server->BoundPort()));
}

MString cTcpSrvConnection::GetName() { return u"Srv " + IntToStr(Port); }

bool cTcpSrvConnection::IsConnected() { return Server && Server->Active(); }

void cTcpSrvConnection::Close() {
    if (Server) {
        Unlink();
        Server->SetActive(false);  // ends the client; its thread journals the disconnect line first
        Server.reset();
    }
    Server.reset();
}

MString cTcpSrvConnection::ClientTail(TIdContext* context) {
    return IntToStr(Server->BoundPort()) + u" (" + context->Binding->PeerIP + u":" +
           IntToStr(context->Binding->PeerPort) + u")";
}

bool cTcpSrvConnection::CheckPeer(const sockaddr* peer) {
    if (SourceAllowed(Options.AllowList, peer)) return true;
    const std::uint32_t now = time32();
    if (RefusedLineAt != 0 && now - RefusedLineAt < 1) {
        ++RefusedUnshown;
        return false;
    }
    const sockaddr_storage* full = reinterpret_cast<const sockaddr_storage*>(peer);
    MString line = u"Клиент " + MString::FromUtf8(platform::AddressText(peer, sizeof *full)) + u":" +
                   IntToStr(platform::AddressPort(peer)) + u" не допущен к порту сервера " + IntToStr(Port) +
                   u": адреса нет среди разрешённых";
    if (RefusedUnshown > 0) line += u" (ещё не показано: " + IntToStr(RefusedUnshown) + u")";
    ReLog.AddLine(RefusedColor, line);
    RefusedLineAt = now;
    RefusedUnshown = 0;
    return false;
}

void cTcpSrvConnection::ReplaceHeld(const TIdContext* held, const std::string& ip, std::uint16_t port) {
    // Before the line: from here on what the peer sends waits for the newcomer instead of going out
    // on the connection being replaced.
    Withdraw();
    Journal(u"Клиент " + MString::FromUtf8(ip) + u":" + IntToStr(port) + u" занимает место клиента " +
            held->Binding->PeerIP + u":" + IntToStr(held->Binding->PeerPort) + u" на порту сервера " +
            IntToStr(Server->BoundPort()));
    Replacing = true;
    Serving = false;
}

void cTcpSrvConnection::ServerConnect(TIdContext* context) {
    Replacing = false;
    Serving = true;
    // The line comes before the connection is handed to the loop (ServerExecute), so that no data
    // line of it precedes this one.
    Journal(u"Удаленный клиент подключился к порту сервера " + ClientTail(context));
    Report(SideState::Connected, context->Binding->PeerIP + u":" + IntToStr(context->Binding->PeerPort));
}

void cTcpSrvConnection::ServerDisconnect(TIdContext* context) {
    // The loop let the connection go when Serve returned: nothing is sent to it any more.
    Journal(u"Удаленный клиент отключился от сервера " + ClientTail(context));
    if (Server) Report(SideState::Listening);
}

void cTcpSrvConnection::ServerExecute(TIdContext* context) {
    if (!Server) return;
    try {
        Serve(context->Connection->IOHandler);
        if (Replacing) {
            // A newcomer takes this client's place: the connection is closed without a rebuild of the
            // pair, so the other socket's connection stays; what the client sent before still goes out
            // to the peer from the buffer, and what the peer holds goes to the newcomer.
            context->Connection->IOHandler->Close();
            return;
        }
        // Serve returns otherwise only once the client's connection has ended.
        DeliverTailThenLose();
    } catch (const Exception&) {
        // A send the client's connection refused ends that client (the server does so); the pair is
        // rebuilt as after any lost connection, as the connecting endpoint does.
        ConnectionLost();
        throw;
    }
}
