// A socket's reported state: when its far end counts as silent, and how a mirrored status is shown.
#include "RuleData.h"

#include <gtest/gtest.h>

#include "Clock.h"

namespace {

constexpr std::int64_t T = 1486458303;  // the fake clock's start

SideStatus Held(std::int64_t since, std::int64_t heard) {
    SideStatus s;
    s.State = SideState::Connected;
    s.Since = since;
    s.Heard = heard;
    return s;
}

TEST(SilentAtTest, AConnectedSocketQuietForLongerThanItsAlarmTime) {
    SideStatus listening = Held(T - 3600, 0);
    listening.State = SideState::Listening;
    const struct {
        const char* Name;
        SideStatus Status;
        std::int32_t Alarm;
        bool Silent;
    } cases[] = {
        {"heard within the alarm time", Held(T - 3600, T - 59), 1, false},
        {"quiet for exactly the alarm time", Held(T - 3600, T - 60), 1, false},
        {"quiet for a second more", Held(T - 3600, T - 61), 1, true},
        {"no alarm time: never", Held(T - 3600, T - 3600), 0, false},
        {"never heard: from the connection's start", Held(T - 61, 0), 1, true},
        {"never heard, connected just now", Held(T - 10, 0), 1, false},
        {"heard before this connection began: counts from its start", Held(T - 30, T - 3000), 1, false},
        {"a longer alarm time", Held(T - 3600, T - 899), 15, false},
        {"a longer alarm time, passed", Held(T - 3600, T - 901), 15, true},
        {"not connected: never silent", listening, 1, false},
        {"nothing known: not silent", Held(0, 0), 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(SilentAt(c.Status, c.Alarm, T), c.Silent);
    }
}

class SideTest : public ::testing::Test {
protected:
    void SetUp() override { SetClock(&Clock); }
    void TearDown() override { SetClock(nullptr); }
    FakeClock Clock{static_cast<double>(T)};
    RuleData Rule;
};

TEST_F(SideTest, AHeldConnectionWhoseFarEndSaysNothingTurnsSilentAndBackWhenHeard) {
    Rule.Options.Sides[0].Alarm = 1;
    Rule.ReportSide(0, SideState::Connected, u"127.0.0.1:40000");
    Rule.ReportSide(1, SideState::Connected, u"127.0.0.1:40001");
    EXPECT_EQ(Rule.Side(0).Since, T);
    Clock.Advance(60);
    EXPECT_EQ(Rule.Side(0).State, SideState::Connected);
    Clock.Advance(1);
    const SideStatus silent = Rule.Side(0);
    EXPECT_EQ(silent.State, SideState::Silent);
    EXPECT_TRUE(silent.Connected());
    EXPECT_EQ(silent.Peer.ToUtf8(), "127.0.0.1:40000") << "still names its peer";
    EXPECT_EQ(Rule.Side(1).State, SideState::Connected) << "socket 2 has no alarm time";

    Rule.StampHeard(0, static_cast<double>(T + 61) + 0.75);
    EXPECT_EQ(Rule.Side(0).State, SideState::Connected);
    EXPECT_EQ(Rule.Side(0).Heard, T + 61);
    Rule.ReportSide(0, SideState::Connected, u"127.0.0.1:40000");
    EXPECT_EQ(Rule.Side(0).Since, T) << "a report of the same state keeps its start";

    // A newcomer after a long silence: its quiet is counted from its own connection.
    Clock.Advance(600);
    EXPECT_EQ(Rule.Side(0).State, SideState::Silent);
    Rule.ReportSide(0, SideState::Listening);
    EXPECT_EQ(Rule.Side(0).State, SideState::Listening) << "nobody to be silent";
    Rule.ReportSide(0, SideState::Connected, u"127.0.0.1:40002");
    EXPECT_EQ(Rule.Side(0).State, SideState::Connected);
    EXPECT_EQ(Rule.Side(0).Connections, 2u) << "a silent socket counts no new connection";
}

TEST_F(SideTest, AMirroredStatusIsShownAsItsProcessReportedIt) {
    Rule.Options.Sides[0].Alarm = 1;
    SideStatus remote = Held(T - 3600, T - 3600);
    remote.Peer = u"10.0.0.7:40000";
    remote.Sent = T - 5;
    remote.Refused = 930;
    Rule.SetSide(0, remote);
    const SideStatus shown = Rule.Side(0);
    EXPECT_EQ(shown.State, SideState::Connected) << "the other process decides, with its own clock";
    EXPECT_EQ(shown.Heard, T - 3600);
    EXPECT_EQ(shown.Sent, T - 5);
    EXPECT_EQ(shown.Refused, 930u);
    remote.State = SideState::Silent;
    Rule.SetSide(0, remote);
    EXPECT_EQ(Rule.Side(0).State, SideState::Silent);
    EXPECT_STREQ(SideStateName(SideState::Silent), "silent");
}

}  // namespace
