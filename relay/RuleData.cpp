// One rule and the release of its running pair.
#include "RuleData.h"

#include "Proxysrvunit.h"

namespace {

// Ids of this process's own rules: 1, 2, ... below RemoteRuleId's range.
std::atomic<std::uint32_t> LastRuleId{0};

}  // namespace

RuleData::RuleData() : Id((LastRuleId.fetch_add(1, std::memory_order_relaxed) + 1) & 0x7FFFFFFFu) {}

RuleData::~RuleData() { ReleaseProxy(); }

RuleRecord RuleData::Record() const { return RuleRecord{Port1, Port2, Host1, Host2, Color, AsHex, Options}; }

void RuleData::Assign(const RuleRecord& record) {
    Port1 = record.Port1;
    Port2 = record.Port2;
    Host1 = record.Host1;
    Host2 = record.Host2;
    Color = record.Color;
    AsHex = record.AsHex;
    Options = record.Options;
    StartFailure = MString();  // an edited rule's next failure is journalled, even if it is the same
}

void RuleData::ReleaseProxy() {
    if (Proxy) {
        Proxy->Stop();
        Proxy.reset();
    }
    LastActivity.store(0);
    ReportSide(0, SideState::Inactive);
    ReportSide(1, SideState::Inactive);
}

void RuleData::BeginRelease() {
    if (Proxy) Proxy->BeginStop();
}

const char* SideStateName(SideState state) {
    switch (state) {
        case SideState::Inactive: return "inactive";
        case SideState::Listening: return "listening";
        case SideState::Connected: return "connected";
        case SideState::Connecting: return "connecting";
        case SideState::Waiting: return "waiting";
        case SideState::Failing: return "failing";
    }
    return "inactive";
}

SideStatus RuleData::Side(int side) const {
    MMutexLock hold(StatusLock);
    return Sides[side == 0 ? 0 : 1];
}

void RuleData::SetSide(int side, const SideStatus& status) {
    MMutexLock hold(StatusLock);
    Sides[side == 0 ? 0 : 1] = status;
}

void RuleData::ReportSide(int side, SideState state, const MString& detail, std::uint32_t nextAttempt) {
    MMutexLock hold(StatusLock);
    SideStatus& s = Sides[side == 0 ? 0 : 1];
    if (state == SideState::Connected && s.State != SideState::Connected) ++s.Connections;
    if (state == SideState::Failing) ++s.Failures;
    s.State = state;
    s.NextAttempt = nextAttempt;
    s.Peer = state == SideState::Connected ? detail : MString();
    if (state == SideState::Failing) {
        s.LastError = detail;
    } else {
        if (state == SideState::Connected || state == SideState::Listening) s.LastError = MString();
        if (state != SideState::Connected && detail.Length() > 0) s.Target = detail;
    }
}
