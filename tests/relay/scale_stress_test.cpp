// Thousands of rules on the relay's loops at once: all started, a sample relaying both ways, all rebuilt
// and the sample relaying again, all stopped. The threads stay the loops' few whatever the count, an
// idle listening rule holds its two sockets and nothing else, and everything is given back at the end
// (run under ThreadSanitizer in CI, with fewer rules).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Exception.h"
#include "IoLoop.h"
#include "ProcessLimits.h"
#include "Proxysrvunit.h"
#include "Ports.h"
#include "Sanitizers.h"
#include "relay_test_support.h"

namespace {

using loopback::Socket;
using SteadyClock = std::chrono::steady_clock;

std::size_t CountEntries(const char* folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

double MsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// The rules the limit of descriptors lets this test run: two listening sockets a rule, four sockets
// (both ends) for each of the sample's two clients, and room for the rest of the process.
int RuleCount(int sample) {
    int wanted = testsupport::Sanitized ? 2000 : 4000;
    if (const char* env = std::getenv("PAIRLANE_STRESS_RULES")) wanted = std::max(1, std::atoi(env));
    const long limit = platform::RaiseDescriptorLimit();
    if (limit > 0) wanted = std::min<long>(wanted, (limit - 4 * sample - 200) / 2);
    return wanted;
}


// Connects a client to each side of the rule and passes round trips both ways.
bool RoundTrips(const RuleData& rule, int count) {
    Socket a = Socket::Connect(static_cast<std::uint16_t>(rule.Port1));
    Socket b = Socket::Connect(static_cast<std::uint16_t>(rule.Port2));
    for (int i = 0; i < count; ++i) {
        const std::string ask = "ask " + std::to_string(i), answer = "answer " + std::to_string(i);
        if (!a.SendAll(ask) || b.ReadText(ask.size()) != ask) return false;
        if (!b.SendAll(answer) || a.ReadText(answer.size()) != answer) return false;
    }
    return true;
}

class ScaleStressTest : public relaytest::RuleFixture {};

}  // namespace

TEST_F(ScaleStressTest, ThousandsOfRulesStartRelayRebuildAndStopOnTheLoopsAlone) {
    constexpr int Sample = 100;
    const int count = RuleCount(Sample);
    ASSERT_GE(count, Sample);
    const std::size_t threadsBefore = CountEntries("/proc/self/task");
    const std::size_t fdsBefore = CountEntries("/proc/self/fd");

    const std::vector<std::uint16_t> ports = testsupport::QuietPorts(2 * count, testsupport::PortRange::Apart);
    ASSERT_EQ(ports.size(), 2 * static_cast<std::size_t>(count));
    std::vector<std::unique_ptr<RuleData>> rules;
    for (int i = 0; i < count; ++i) {
        auto rule = std::make_unique<RuleData>();
        rule->Port1 = ports[2 * static_cast<std::size_t>(i)];
        rule->Port2 = ports[2 * static_cast<std::size_t>(i) + 1];
        rule->Color = static_cast<TColor>(i);
        rules.push_back(std::move(rule));
    }
    auto startAll = [&] {
        for (auto& rule : rules) {
            rule->Proxy = std::make_unique<ProxySrv>(rule.get());
            rule->Proxy->Start();
        }
    };
    auto stopAll = [&] {
        for (auto& rule : rules) rule->BeginRelease();
        for (auto& rule : rules) rule->ReleaseProxy();
    };

    SteadyClock::time_point began = SteadyClock::now();
    ASSERT_NO_THROW(startAll());
    const double startMs = MsSince(began);
    const std::size_t loops = platform::IoLoop::Count();
    // A sanitizer's runtime may start a thread of its own meanwhile.
    EXPECT_LE(CountEntries("/proc/self/task"), threadsBefore + loops + (testsupport::Sanitized ? 1 : 0))
        << "a thread beside the loops";
    EXPECT_LE(CountEntries("/proc/self/fd"), fdsBefore + 2 * static_cast<std::size_t>(count) + 3 * loops)
        << "more than the two listening sockets of a rule";

    std::mt19937 random(20261215);
    std::vector<RuleData*> sample;
    for (auto& rule : rules) sample.push_back(rule.get());
    std::shuffle(sample.begin(), sample.end(), random);
    sample.resize(Sample);
    int relayed = 0;
    for (RuleData* rule : sample) relayed += RoundTrips(*rule, 3) ? 1 : 0;
    EXPECT_EQ(relayed, Sample);

    began = SteadyClock::now();
    stopAll();
    ASSERT_NO_THROW(startAll());
    const double rebuildMs = MsSince(began);
    relayed = 0;
    for (RuleData* rule : sample) relayed += RoundTrips(*rule, 3) ? 1 : 0;
    EXPECT_EQ(relayed, Sample) << "after the rebuild";

    began = SteadyClock::now();
    stopAll();
    const double stopMs = MsSince(began);
    EXPECT_THROW(Socket::Connect(static_cast<std::uint16_t>(sample.front()->Port1)), Exception) << "still listening";
    EXPECT_TRUE(loopback::Eventually([&] { return CountEntries("/proc/self/fd") <= fdsBefore + 3 * loops; }))
        << "descriptors left behind";
    std::printf("figure: %d rules started in %.0f ms, rebuilt in %.0f ms, stopped in %.0f ms; %d of them relayed "
                "both ways before and after the rebuild\n",
                count, startMs, rebuildMs, stopMs, Sample);
}
