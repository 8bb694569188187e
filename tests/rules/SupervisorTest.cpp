// The supervisor pass under a fake clock: which rules it restarts, in which order, and how rules on busy
// ports fail alone while the rules behind them start.
#include "Rules.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "Clock.h"
#include "Exception.h"
#include "Loopback.h"
#include "Proxysrvunit.h"
#include "RulesTestSupport.h"

using namespace rulestest;

namespace {

constexpr double Minute = 1.0 / 1440.0;

class SupervisorTest : public FreshRules {
protected:
    void SetUp() override {
        SetClock(&Clock);
        FreshRules::SetUp();
    }
    void TearDown() override {
        FreshRules::TearDown();  // stops every pair before their threads lose the fake clock
        SetClock(nullptr);
    }
    FakeClock Clock{1486458303.0, 3 * 3600};
};

// Near today's dates neighbouring doubles are 2^-37 days apart, so an age of exactly IdleLimit is not
// representable; the boundary is the oldest LastActivity whose age does not exceed IdleLimit.
TDateTime OldestNotDue(TDateTime now) {
    TDateTime la = now - IdleLimit;
    while (now - la > IdleLimit) la = std::nextafter(la, now);
    while (now - std::nextafter(la, 0.0) <= IdleLimit) la = std::nextafter(la, 0.0);
    return la;
}

}  // namespace

// Ages that hit IdleLimit exactly exist only close to the epoch, where doubles are fine enough.
TEST(RuleIsDue, StrictlyMoreThanTheLimit) {
    EXPECT_FALSE(RuleIsDue(2 * IdleLimit, IdleLimit));
    EXPECT_FALSE(RuleIsDue(IdleLimit, 0.0));
    EXPECT_TRUE(RuleIsDue(std::nextafter(2 * IdleLimit, 1.0), IdleLimit));
    EXPECT_TRUE(RuleIsDue(42000.0, 0.0));
    EXPECT_FALSE(RuleIsDue(42000.0, 42001.0));
}

TEST_F(SupervisorTest, EmptyRegistryDoesNothing) {
    SuperviseRules();
    EXPECT_TRUE(TakeJournal().empty());
}

// Rules with a port below 1 start as an empty pair: no socket, no line, but they count as started.
// That isolates the pass's decision from the network.
TEST_F(SupervisorTest, WhichAgesRestart) {
    const TDateTime now = Now();
    struct Case {
        const char* Name;
        TDateTime LastActivity;
        bool Restarted;
    };
    const Case cases[] = {
        {"never started (0)", 0.0, true},
        {"exactly as old as the limit", OldestNotDue(now), false},
        {"just older than the limit", std::nextafter(OldestNotDue(now), 0.0), true},
        {"nine minutes", now - 9 * Minute, false},
        {"eleven minutes", now - 11 * Minute, true},
        {"in the future (clock set back)", now + 1.0, false},
    };
    for (const Case& c : cases) {
        RuleData* r = AddRule(0, 0);
        r->LastActivity.store(c.LastActivity);
        r->Proxy = std::make_unique<ProxySrv>(r);  // the pair it would have
    }
    SuperviseRules();
    for (std::int32_t i = 0; i < Rules.Count(); ++i) {
        const Case& c = cases[static_cast<std::size_t>(i)];
        SCOPED_TRACE(c.Name);
        RuleData* r = Rules.At(i);
        EXPECT_EQ(r->LastActivity.load(), c.Restarted ? now : c.LastActivity);
        EXPECT_NE(r->Proxy, nullptr);
    }
    EXPECT_TRUE(TakeJournal().empty());
}

TEST_F(SupervisorTest, ExactlyIdleLimitOldRestartsOnTheNextPass) {
    RuleData* r = AddRule(0, 0);
    SuperviseRules();
    ASSERT_EQ(r->LastActivity.load(), Now());

    Clock.Advance(600.0);  // ten minutes on
    const TDateTime boundary = OldestNotDue(Now());
    r->LastActivity.store(boundary);
    SuperviseRules();
    EXPECT_EQ(r->LastActivity.load(), boundary);

    Clock.Advance(1.0);  // the next tick
    SuperviseRules();
    EXPECT_EQ(r->LastActivity.load(), Now());
}

TEST_F(SupervisorTest, DueRulesStartInRegistryOrder) {
    const std::int32_t p[] = {FreePort(), FreePort(), FreePort(), FreePort()};
    RuleData* a = AddRule(p[0], p[1]);
    RuleData* b = AddRule(p[2], p[3]);
    SuperviseRules();
    const auto lines = Starting(TakeJournal(), "Активирован прокси между ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].Text, "Активирован прокси между Srv " + std::to_string(p[0]) + " и Srv " + std::to_string(p[1]));
    EXPECT_EQ(lines[1].Text, "Активирован прокси между Srv " + std::to_string(p[2]) + " и Srv " + std::to_string(p[3]));
    EXPECT_EQ(a->LastActivity.load(), Now());
    EXPECT_EQ(b->LastActivity.load(), Now());

    // Both idle for more than the limit: both rebuilt in the same pass, again in order.
    Clock.Advance(601.0);
    SuperviseRules();
    const auto again = Starting(TakeJournal(), "Активирован прокси между ");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].Text, lines[0].Text);
    EXPECT_EQ(again[1].Text, lines[1].Text);
}

TEST_F(SupervisorTest, BusyPortsFailAloneAndTheRulesBehindThemStart) {
    int blocker = platform::ListenTcp(0, 1);
    int blocker2 = platform::ListenTcp(0, 1);
    const std::int32_t busy = platform::LocalPort(blocker);
    const std::int32_t busy2 = platform::LocalPort(blocker2);
    // Six different free ports: a port freed again may come back from the next look-up.
    std::vector<std::int32_t> p;
    while (p.size() < 6) {
        const std::int32_t port = FreePort();
        if (port != busy && port != busy2 && std::find(p.begin(), p.end(), port) == p.end()) p.push_back(port);
    }
    RuleData* before = AddRule(p[0], p[1]);
    RuleData* failing = AddRule(busy, p[2]);
    RuleData* behind = AddRule(p[3], p[4]);
    RuleData* failing2 = AddRule(p[5], busy2);

    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        SuperviseRules();
        const auto lines = TakeJournal();
        const auto red = Starting(lines, "Exception: ");
        // Each failure is journalled when it is new; after that only the pass's first, once a pass.
        ASSERT_EQ(red.size(), pass == 0 ? 2u : 1u);
        EXPECT_EQ(red[0].Color, ErrorColor);
        EXPECT_NE(red[0].Text.find(std::to_string(busy)), std::string::npos) << red[0].Text;
        if (pass == 0) {
            EXPECT_NE(red[1].Text.find(std::to_string(busy2)), std::string::npos) << red[1].Text;
        }
        // The rules before, between and after the failing ones started in the first pass.
        EXPECT_EQ(Starting(lines, "Активирован").size(), pass == 0 ? 2u : 0u);
        EXPECT_NE(before->LastActivity.load(), 0.0);
        EXPECT_NE(behind->LastActivity.load(), 0.0);
        EXPECT_NE(behind->Proxy, nullptr);
        for (RuleData* rule : {failing, failing2}) {
            EXPECT_EQ(rule->LastActivity.load(), 0.0) << "tried again by the next pass";
            EXPECT_EQ(rule->Proxy, nullptr) << "a half-built pair holds no descriptors until the next pass";
            EXPECT_EQ(rule->Side(0).State == SideState::Failing || rule->Side(1).State == SideState::Failing, true);
        }
        Clock.Advance(1.0);
    }

    // A failure that changes is new, and so is one after an edit: each is journalled besides the first.
    const auto redLines = [] { return Starting(TakeJournal(), "Exception: ").size(); };
    failing2->Port1 = busy;
    SuperviseRules();
    EXPECT_EQ(redLines(), 2u) << "the second rule now fails on the first taken port";
    SuperviseRules();
    EXPECT_EQ(redLines(), 1u);
    failing2->Assign(failing2->Record());
    SuperviseRules();
    EXPECT_EQ(redLines(), 2u) << "an edited rule's failure is journalled again";
    failing2->Port1 = p[5];
    SuperviseRules();
    EXPECT_EQ(redLines(), 2u) << "the failure changed back";

    platform::CloseSocket(blocker);
    SuperviseRules();
    auto lines = TakeJournal();
    EXPECT_EQ(Starting(lines, "Exception: ").size(), 1u) << "the second port is still taken";
    auto started = Starting(lines, "Активирован прокси между ");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].Text, "Активирован прокси между Srv " + std::to_string(busy) + " и Srv " + std::to_string(p[2]));
    EXPECT_EQ(failing->LastActivity.load(), Now());

    platform::CloseSocket(blocker2);
    SuperviseRules();
    lines = TakeJournal();
    EXPECT_TRUE(Starting(lines, "Exception: ").empty());
    started = Starting(lines, "Активирован прокси между ");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(failing2->LastActivity.load(), Now());
}

// Thousands of rules on one taken port must not take the descriptors the running rules and the save need.
TEST_F(SupervisorTest, ManyFailingRulesHoldNoDescriptors) {
    int blocker = platform::ListenTcp(0, 1);
    const std::int32_t busy = platform::LocalPort(blocker);
    auto openDescriptors = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    const std::size_t before = openDescriptors();
    for (int i = 0; i < 2000; ++i) AddRule(busy, FreePort());
    for (int pass = 0; pass < 2; ++pass) {
        SuperviseRules();
        // Every failure once, then one line a pass: the journal is not flooded every second.
        EXPECT_EQ(Starting(TakeJournal(), "Exception: ").size(), pass == 0 ? 2000u : 1u);
        EXPECT_LE(openDescriptors(), before + 2) << "pass " << pass;
        Clock.Advance(1.0);
    }
    platform::CloseSocket(blocker);
}

TEST(UnusableRuleLine, PortsOutsideTheRangeAreNamed) {
    const struct {
        std::int32_t Port1, Port2;
        const char* Line;  // empty: the rule can run
    } cases[] = {
        {5001, 5002, ""},
        {1, 65535, ""},
        {0, 5002, "Правило 3, сокет 1: порт 0 вне диапазона 1..65535, правило не работает"},
        {5001, 102136, "Правило 3, сокет 2: порт 102136 вне диапазона 1..65535, правило не работает"},
        {-1, 70000, "Правило 3, сокет 1: порт -1 вне диапазона 1..65535, правило не работает"},
    };
    for (const auto& c : cases) {
        RuleData rule;
        rule.Port1 = c.Port1;
        rule.Port2 = c.Port2;
        EXPECT_EQ(RuleRunnable(rule), c.Line[0] == 0) << c.Port1 << " " << c.Port2;
        EXPECT_EQ(UnusableRuleLine(rule, 2).ToUtf8(), c.Line);
    }
}

// A host with a control character cannot be a socket's: the rule does not run, and its line names the
// character without writing it out.
TEST_F(SupervisorTest, AHostWithAControlCharacterBuildsNothing) {
    RuleData* rule = AddRule(FreePort(), 502);
    rule->Host2 = u"plc\x1b[2J";
    EXPECT_FALSE(RuleRunnable(*rule));
    EXPECT_EQ(UnusableRuleLine(*rule, 0).ToUtf8(),
              "Правило 1, сокет 2: в адресе сервера управляющий символ (код 1B), правило не работает");
    SuperviseRules();
    ASSERT_NE(rule->Proxy, nullptr) << "counts as started, as a rule whose port cannot run";
    EXPECT_EQ(rule->Proxy->Connections[0], nullptr) << "no socket of it is opened";
    EXPECT_TRUE(Starting(TakeJournal(), "Активирован").empty());
}

// Data every nine minutes keeps a pair alive for good: the pump stamps LastActivity from the same clock
// and the pass leaves the pair (and its two connections) alone.
TEST_F(SupervisorTest, PairThatCarriesDataIsLeftAlone) {
    const std::int32_t p1 = FreePort(), p2 = FreePort();
    RuleData* r = AddRule(p1, p2);
    SuperviseRules();
    ProxySrv* pair = r->Proxy.get();
    ASSERT_NE(pair, nullptr);
    ASSERT_EQ(Starting(TakeJournal(), "Активирован").size(), 1u);
    int a = ConnectLoopback(p1);
    int b = ConnectLoopback(p2);

    std::uint32_t sent = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        Clock.Advance(9 * 60.0);
        // Send until the relay has taken the chunk: the second client may still be on its way in.
        const TDateTime stamp = Now();
        char byte = static_cast<char>('a' + round);
        ASSERT_EQ(platform::SendSome(a, &byte, 1), 1u);
        ++sent;
        ASSERT_TRUE(Eventually([&] { return r->LastActivity.load() == stamp; }));
        char got = 0;
        ASSERT_TRUE(Eventually([&] { return platform::RecvSome(b, &got, 1) == 1; }));
        EXPECT_EQ(got, byte);

        Clock.Advance(9 * 60.0);  // eighteen minutes after the start, nine after the last chunk
        SuperviseRules();
        EXPECT_EQ(r->Proxy.get(), pair);
        EXPECT_EQ(r->LastActivity.load(), stamp);
    }
    EXPECT_EQ(r->RxBytes1.load(), sent);
    EXPECT_TRUE(Starting(TakeJournal(), "Активирован").empty());

    // Silence for more than ten minutes: rebuilt.
    Clock.Advance(601.0);
    SuperviseRules();
    EXPECT_EQ(r->LastActivity.load(), Now());
    EXPECT_EQ(Starting(TakeJournal(), "Активирован").size(), 1u);
    platform::CloseSocket(a);
    platform::CloseSocket(b);
}

// A target that takes the connection and closes it at once: the pair's connection ends while the pass
// that started it is still returning. A clock that holds the pass's thread, once armed, until the
// target has closed a connection (or half a second has passed) puts that end exactly between the pair's
// start and any reading of the clock that follows it. The pass's own stamp must not hide the end, or the
// pair idles for the whole limit instead of being rebuilt at the next pass.
TEST_F(SupervisorTest, ConnectionThatEndsWhileThePairStartsIsRebuiltAtTheNextPass) {
    loopback::Listener target;
    std::atomic<bool> closing{false};
    std::atomic<int> accepted{0};
    std::thread closer([&] {
        while (!closing.load()) {
            loopback::Socket s = target.Accept(20);
            if (s.Valid()) accepted.fetch_add(1);
        }
    });
    struct HoldingClock : FakeClock {
        using FakeClock::FakeClock;
        double UnixSeconds() override {
            if (Armed.load() && std::this_thread::get_id() == Pass) {
                const int before = Accepted->load();
                // Long enough for the relay to see the end once the target has closed.
                if (Eventually([&] { return Accepted->load() > before; }, std::chrono::milliseconds(500)))
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return FakeClock::UnixSeconds();
        }
        std::atomic<bool> Armed{false};  // read by the relay's threads too
        std::thread::id Pass = std::this_thread::get_id();
        std::atomic<int>* Accepted = nullptr;
    } clock{1486458303.0, 3 * 3600};
    clock.Accepted = &accepted;
    SetClock(&clock);
    RuleData* r = AddRule(FreePort(), target.Port(), u"", u"127.0.0.1");
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        clock.Armed.store(true);
        SuperviseRules();
        clock.Armed.store(false);
        EXPECT_TRUE(Eventually([&] { return r->LastActivity.load() == 0.0; }, std::chrono::seconds(2)))
            << "the pass's stamp hid the end of the connection it started";
    }
    Rules.Clear();  // stops the pair while the holding clock is still installed
    SetClock(&Clock);
    closing.store(true);
    closer.join();
    EXPECT_GE(accepted.load(), 3);
}

// A disabled rule keeps its place and runs nothing, however long it waits; enabled, it starts with the next
// pass, and the rules behind it run all along.
TEST_F(SupervisorTest, DisabledRulesArePassedOverUntilEnabled) {
    const std::int32_t p[] = {FreePort(), FreePort(), FreePort(), FreePort()};
    RuleData* off = AddRule(p[0], p[1]);
    RuleData* on = AddRule(p[2], p[3]);
    RuleRecord disabled = off->Record();
    disabled.Options.Disabled = true;
    off->Change(disabled);
    for (int pass = 0; pass < 3; ++pass) {
        SuperviseRules();
        Clock.Advance(601.0);
    }
    EXPECT_EQ(off->Proxy, nullptr);
    EXPECT_EQ(off->Side(0).State, SideState::Inactive);
    EXPECT_NE(on->Proxy, nullptr);
    auto started = Starting(TakeJournal(), "Активирован прокси между Srv " + std::to_string(p[0]));
    EXPECT_TRUE(started.empty());

    RuleRecord enabled = off->Record();
    enabled.Options.Disabled = false;
    EXPECT_TRUE(off->Change(enabled));
    SuperviseRules();
    ASSERT_NE(off->Proxy, nullptr);
    EXPECT_EQ(off->Side(0).State, SideState::Listening);
    started = Starting(TakeJournal(), "Активирован прокси между Srv " + std::to_string(p[0]));
    EXPECT_EQ(started.size(), 1u);

    // Disabling a running rule stops its pair at once.
    off->Change(disabled);
    EXPECT_EQ(off->Proxy, nullptr);
    EXPECT_EQ(off->LastActivity.load(), 0.0);
    SuperviseRules();
    EXPECT_EQ(off->Proxy, nullptr);
}
