// The running pair of one rule.
#include "Proxysrvunit.h"

#include "Exception.h"
#include "Richlogclass.h"
#include "cTcpClientConnection.h"
#include "cTcpSrvConnection.h"

namespace {

std::unique_ptr<cTcpConnection> MakeEndpoint(std::int32_t port, const MString& host) {
    if (host.Length() > 0) return std::make_unique<cTcpClientConnection>(port, host);
    return std::make_unique<cTcpSrvConnection>(port);
}

}  // namespace

ProxySrv::ProxySrv(RuleData* rule) : Rule(rule) {}

ProxySrv::~ProxySrv() { Stop(); }

void ProxySrv::Start() {
    Stop();
    if (!SocketUsable(Rule->Port1, Rule->Host1) || !SocketUsable(Rule->Port2, Rule->Host2)) return;
    Connections[0] = MakeEndpoint(Rule->Port1, Rule->Host1);
    Connections[0]->Rule = Rule;
    Connections[1] = MakeEndpoint(Rule->Port2, Rule->Host2);
    Connections[1]->Rule = Rule;
    Connections[1]->Side = 1;
    cTcpConnection::Link(*Connections[0], *Connections[1]);
    Connections[0]->SentCounter = &Rule->RxBytes2;
    Connections[1]->SentCounter = &Rule->RxBytes1;
    Connections[0]->SentTotal = &Rule->RxTotal2;
    Connections[1]->SentTotal = &Rule->RxTotal1;
    for (int side = 0; side < 2; ++side) {
        try {
            Connections[side]->Open();
        } catch (const Exception& e) {
            Rule->ReportSide(side, SideState::Failing, e.Message);
            // Socket 1 gives back what it took at once: when descriptors run out, a pair that is
            // rebuilt on every pass would otherwise keep the process at its limit between passes, and
            // no listening socket of the rules that are up could take a client.
            if (side == 1) Connections[0]->Close();
            throw;
        }
    }
    if (JournalLevelKeeps(Rule->Options.Log, TLineKind::Connection))
        ReLog.AddLine(Rule->Color, u"Активирован прокси между " + Connections[0]->GetName() + u" и " + Connections[1]->GetName(),
                      TLineTag{Rule->Id, 0, TLineKind::Connection});
}

void ProxySrv::Apply(const RuleRecord& record) {
    auto take = [this, &record] {
        Rule->Color = record.Color;
        Rule->AsHex = record.AsHex;
        Rule->Options = record.Options;
        for (auto& endpoint : Connections)
            if (endpoint) endpoint->OptionsChanged();
    };
    // Both endpoints live on one loop; a pair that built none has nothing running that reads the rule.
    if (Connections[0])
        Connections[0]->RunOnLoop(take);
    else
        take();
}

void ProxySrv::BeginStop() {
    for (auto& endpoint : Connections)
        if (endpoint) endpoint->BeginClose();
}

void ProxySrv::Stop() {
    BeginStop();
    Connections[0].reset();
    Connections[1].reset();
}
