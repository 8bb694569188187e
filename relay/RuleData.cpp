// One rule and the release of its running pair.
#include "RuleData.h"

#include "Clock.h"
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

bool RuleData::Change(const RuleRecord& record) {
    const bool live = SameSockets(Record(), record);
    if (!live || record.Options.Disabled) ReleaseProxy();
    if (Proxy) {
        // The loop reads colour, presentation and options while the pair runs: they change there.
        Proxy->Apply(record);
        StartFailure = MString();
    } else {
        Assign(record);
    }
    return live;
}

void RuleData::ReleaseProxy() {
    if (Proxy) {
        Proxy->Stop();
        Proxy.reset();
    }
    // Reset only after the pair is gone, so that nothing its endpoints wrote or reported while
    // stopping is left standing.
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
        case SideState::Silent: return "silent";
    }
    return "inactive";
}

bool SilentAt(const SideStatus& status, std::int32_t alarmMinutes, std::int64_t now) {
    if (alarmMinutes <= 0 || !status.Connected()) return false;
    const std::int64_t quiet = status.QuietSince();
    return quiet != 0 && now - quiet > std::int64_t{alarmMinutes} * 60;
}

SideStatus RuleData::Side(int side) const {
    const int i = side == 0 ? 0 : 1;
    SideStatus status;
    bool mirrored = false;
    {
        MMutexLock hold(StatusLock);
        status = Sides[i];
        mirrored = Mirrored;
    }
    status.Heard = HeardAt[i].load(std::memory_order_relaxed);
    status.Sent = SentAt[i].load(std::memory_order_relaxed);
    if (!mirrored && status.State == SideState::Connected && SilentAt(status, Options.Sides[i].Alarm, time32()))
        status.State = SideState::Silent;
    return status;
}

void RuleData::SetSide(int side, const SideStatus& status) {
    const int i = side == 0 ? 0 : 1;
    MMutexLock hold(StatusLock);
    Sides[i] = status;
    Mirrored = true;
    HeardAt[i].store(status.Heard, std::memory_order_relaxed);
    SentAt[i].store(status.Sent, std::memory_order_relaxed);
}

bool RuleData::TurnedAway(int side, std::uint32_t now, std::uint32_t& unshown) {
    MMutexLock hold(StatusLock);
    ++Sides[side == 0 ? 0 : 1].Refused;
    // A device that redials every second must not fill the journal: one line a second, the next counting
    // the rest.
    if (TurnedAwayLineAt != 0 && now - TurnedAwayLineAt < 1) {
        ++TurnedAwayUnshown;
        return false;
    }
    unshown = TurnedAwayUnshown;
    TurnedAwayLineAt = now;
    TurnedAwayUnshown = 0;
    return true;
}

void RuleData::ReportSide(int side, SideState state, const MString& detail, std::uint32_t nextAttempt) {
    MMutexLock hold(StatusLock);
    SideStatus& s = Sides[side == 0 ? 0 : 1];
    if (state == SideState::Connected && s.State != SideState::Connected) ++s.Connections;
    if (state == SideState::Failing) ++s.Failures;
    if (state != s.State) s.Since = time32();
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
