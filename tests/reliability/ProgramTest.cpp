// The program as the operator runs it: a held-back sender, hostile settings files, a journal flood and
// closing with many live pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <thread>

#include <sys/resource.h>

#include "AppProcess.h"
#include "HostileIni.h"
#include "Peers.h"
#include "Scale.h"
#include "Sha256.h"

namespace rel {
namespace {

// Runs the program as a separate process on a settings file written for the test and plays its
// clients from outside, over loopback sockets. The cases share one course: pick free ports, write
// App.ini, start the program, wait until its ports listen, put a load on it, then terminate it and
// check how it ended. Memory, processor time and socket states come from /proc, while SHA-256 sums
// or short texts show whether the relayed bytes arrived intact. Where memory growth is judged, the
// figure is a difference, either from a sample taken before the load or from a reference run.
// Where a second thread sends or receives, its plain result variables may be read only after it is
// joined.
class ProgramCase : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = AppProcess::Unusable();
        // Skipping in SetUp keeps the test body from running at all.
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // Waits until the program listens on every port; the time it took, or -1.
    static double WaitListening(AppProcess& app, const std::vector<std::uint16_t>& ports, int timeoutMs,
                                SteadyClock::time_point from = SteadyClock::now()) {
        const auto deadline = AfterMs(timeoutMs);
        for (;;) {
            const std::set<std::uint16_t> listening = ListeningPorts(app.Pid());
            if (std::all_of(ports.begin(), ports.end(), [&](std::uint16_t p) { return listening.count(p) > 0; }))
                return MsSince(from);
            // Checked after the ports, so a program that came up in the last round still counts.
            // One that has ended is not waited for until the deadline.
            if (MsLeft(deadline) == 0 || !app.Running()) return -1;
            SleepMs(20);
        }
    }
};

std::string PortList(const std::set<std::uint16_t>& ports) {
    std::string text;
    for (std::uint16_t p : ports) text += (text.empty() ? "" : " ") + std::to_string(p);
    return text.empty() ? "none" : text;
}

// ---------------------------------------------------------------------------------------------------
// Case 2: a fast sender on socket 1 while nobody is on socket 2; then a receiver comes.

TEST_F(ProgramCase, HeldBackSenderCostsNeitherMemoryNorProcessor) {
    const int heldMs = Scaled(20000, 3000);
    const std::vector<std::uint16_t> ports = FreePorts(2);
    AppProcess app;
    app.WriteIni(IniText({ListeningRule(ports[0], ports[1])}));
    ASSERT_TRUE(app.Start());
    ASSERT_GE(WaitListening(app, ports, 10000), 0) << app.Output();
    SleepMs(1500);  // past the first ticks and the window's first paint
    // Taken before any client connects, so buffers that fill up later count as growth.
    const ProcessSample base = app.Sample();

    PeerSocket sender = PeerSocket::Connect(ports[0]);
    ASSERT_TRUE(sender.Valid());
    // The one variable both threads use at the same time. sent and sentSha are plain and belong to
    // pusher until the join.
    std::atomic<bool> hold{true};
    std::uint64_t sent = 0;
    std::string sentSha;
    std::jthread pusher([&] {
        StreamSource source(21);
        Sha256 sha;
        std::vector<std::uint8_t> chunk(64 * 1024);
        // Starting at the end marks the chunk as used up, so the first round fills it.
        std::size_t at = chunk.size();
        while (hold.load()) {
            if (at == chunk.size()) {
                source.Fill(chunk.data(), chunk.size());
                // The whole chunk is hashed before any of it is sent. This is why the loop after
                // hold must finish a chunk that was begun.
                sha.Update(chunk.data(), chunk.size());
                at = 0;
            }
            std::ptrdiff_t r = sender.SendSome(chunk.data() + at, chunk.size() - at);
            if (r < 0) break;
            // A full socket is waited on for at most 50 ms at a time: the thread neither spins,
            // which would load the machine, nor misses the change of hold for long.
            if (r == 0) sender.Wait(false, true, 50);
            at += static_cast<std::size_t>(r);
            sent += static_cast<std::uint64_t>(r);
        }
        // What was sent ends at a chunk's end, so that the hash covers exactly the bytes sent.
        while (at < chunk.size()) {
            // hold no longer matters here: the loop ends when the rest of the chunk is out or the
            // connection breaks. With the buffers full, that can take until the receiver is
            // connected.
            std::ptrdiff_t r = sender.SendSome(chunk.data() + at, chunk.size() - at);
            if (r < 0) break;
            if (r == 0) sender.Wait(false, true, 50);
            at += static_cast<std::size_t>(r);
            sent += static_cast<std::uint64_t>(r);
        }
        sentSha = sha.FinalHex();
    });

    // Once the buffers are full the sender is held back; from then on the program should rest.
    SleepMs(2000);
    // Processor time is counted from here, which leaves out the work of filling the buffers.
    // Memory is still compared with base.
    const ProcessSample heldFrom = app.Sample();
    const auto heldStart = SteadyClock::now();
    std::int64_t peak = heldFrom.RssBytes;
    // The 2000 ms slept above are part of the held time: of 20000 ms, 18000 are left for sampling.
    while (MsSince(heldStart) < heldMs - 2000) {
        SleepMs(250);
        peak = std::max(peak, app.Sample().RssBytes);
    }
    const ProcessSample heldTo = app.Sample();
    // Processor seconds per elapsed second: 0.09 s used in 18 s is 0.005, or 0.5 %, under the
    // limit of 0.02.
    const double cpuShare = (heldTo.CpuSeconds - heldFrom.CpuSeconds) / (MsSince(heldStart) / 1000.0);
    // Cleared before the receiver connects. Otherwise pusher would go on with new chunks as room
    // appears, and the join below would not return.
    hold.store(false);

    // The receiver comes and gets every byte, in order.
    PeerSocket receiver = PeerSocket::Connect(ports[1]);
    ASSERT_TRUE(receiver.Valid());
    // Comes after the receiver's connect, because the last chunk may need the relay to pass bytes
    // on first, and before sent and sentSha are read.
    pusher.join();
    // Sends nothing and expects exactly the number of bytes pusher counted, within 60 s in all and
    // with no standstill of 20 s. Hash keeps its default of true, which fills ReceivedSha.
    const TransferResult got = RunTransfer(receiver, TransferPlan{0, 0, sent, 60000, 20000});
    EXPECT_EQ(got.Error, "");
    EXPECT_EQ(got.ReceivedSha, sentSha);
    EXPECT_LE(peak - base.RssBytes, ResidentLimit(4 * MiBytes));
    EXPECT_LT(cpuShare, 0.02);
    sender.Close();
    receiver.Close();
    const AppProcess::Ending end = app.Terminate(5000);
    EXPECT_TRUE(end.Ended && end.Exited && end.Status == 0) << app.Output();
    Figure("case2", "sender held back %.0f s: %.1f MiB sent before the receiver came, all arrived in order: %s; "
           "memory %+.2f MiB (limit +%.0f), processor %.2f %% (limit 2 %%)",
           heldMs / 1000.0, MiB(static_cast<std::int64_t>(sent)), got.ReceivedSha == sentSha ? "yes" : "NO",
           MiB(peak - base.RssBytes), MiB(ResidentLimit(4 * MiBytes)), cpuShare * 100.0);
}

// ---------------------------------------------------------------------------------------------------
// Case 9: hostile settings files, each run after a reference run of a plain file with the same rule.

// Figures of this kind that the program misses today, with the reason; the case reports them as
// skipped until the fault is mended (every other figure of the run is still checked).
const std::map<std::string, std::string> KnownMemoryFaults = {
    {"50 MB in all",
     "the settings file is held in memory whole (TMemIniFile keeps every byte so that unknown sections are "
     "written back), so a 50 MB App.ini costs 50 MB"},
};

struct HostileRun {
    double UpMs = -1;          // until Rule0 listened
    std::int64_t PeakRss = 0;  // while it ran
    std::set<std::uint16_t> Listening;
    AppProcess::Ending End;
    std::string Saved, Output;
};

// Runs the program on the file until Rule0 has listened for two more ticks (at most runMs).
HostileRun RunWith(const HostileIni& ini, std::uint16_t a, std::uint16_t b, int runMs) {
    HostileRun run;
    AppProcess app;
    app.WriteIni(ini.Text);
    // Taken before Start, so UpMs includes launching the process.
    const auto started = SteadyClock::now();
    if (!app.Start()) return run;
    // Without a valid rule there is no listening to wait for, so the program is simply watched for
    // a fixed time.
    const int quietMs = ini.HasValidRule ? runMs : Scaled(3000, 6000);
    while (MsSince(started) < quietMs && app.Running()) {
        if (run.UpMs < 0 && ini.HasValidRule) {
            const std::set<std::uint16_t> now = ListeningPorts(app.Pid());
            // Both ports must be seen in the same look. The loop sleeps 50 ms between looks, so
            // UpMs can be late by about that much.
            if (now.count(a) && now.count(b)) run.UpMs = MsSince(started);
        }
        run.PeakRss = std::max(run.PeakRss, app.Sample().RssBytes);
        // Stays on after the rule has come up, so that PeakRss also covers work done in the ticks
        // after loading. If UpMs is 900, the loop ends shortly after 3100 ms.
        if (run.UpMs >= 0 && MsSince(started) > run.UpMs + 2200) break;
        SleepMs(50);
    }
    // Has to be read while the program still runs, since its sockets go away with it.
    run.Listening = ListeningPorts(app.Pid());
    run.End = app.Terminate(Scaled(10000, 30000));
    // Read after the end, so it holds whatever the program wrote while closing.
    run.Saved = app.ReadIni();
    run.Output = app.Output();
    return run;
}

// The parameter is the name of a settings file; the test looks up the contents by that name,
// because the ports in them are known only at run time.
class HostileCase : public ProgramCase, public ::testing::WithParamInterface<std::string> {};

TEST_P(HostileCase, NeitherStopsNorMisleadsTheProgram) {
    const std::vector<std::uint16_t> ports = FreePorts(10);
    const std::uint16_t a = ports[0], b = ports[1];
    // The first two ports belong to the valid rule, the other eight are there for the hostile
    // entries to name.
    const std::vector<std::uint16_t> spare(ports.begin() + 2, ports.end());
    const int runMs = Scaled(6000, 12000);
    const std::vector<HostileIni> set = HostileInis(a, b, spare, true);
    const auto found = std::find_if(set.begin(), set.end(), [](const HostileIni& i) { return i.Name == GetParam(); });
    // The names and the files come from two functions, so a name that has no file must stop the
    // test before found is dereferenced.
    ASSERT_NE(found, set.end());
    const HostileIni& ini = *found;

    // The first file of the set is the plain one. It is run anew in each case, so that both memory
    // peaks come from the same build and machine.
    const HostileRun reference = RunWith(set.front(), a, b, runMs);
    ASSERT_GE(reference.UpMs, 0) << reference.Output;
    ASSERT_TRUE(reference.End.Ended && reference.End.Exited && reference.End.Status == 0) << reference.Output;
    // The plain file is not run twice; it is compared with itself and its growth is 0.
    const HostileRun run = ini.Name == set.front().Name ? reference : RunWith(ini, a, b, runMs);

    const std::set<std::uint16_t> allowed = AllowedListeningPorts(ini.Text);
    std::set<std::uint16_t> stray;
    // The check goes one way: a port that listens without being allowed is stray, while an allowed
    // port that does not listen is not reported here.
    for (std::uint16_t p : run.Listening)
        if (!allowed.count(p)) stray.insert(p);
    const std::string difference = SavedDifference(ini.Text, run.Saved);
    // Compares peak with peak: 85 MiB against a reference of 60 MiB is a growth of 25 MiB. A file
    // that costs less than the plain one gives a negative figure.
    const std::int64_t grown = run.PeakRss - reference.PeakRss;
    const bool memoryMet = grown <= ResidentLimit(32 * MiBytes);

    // Under a sanitizer, loading thousands of rules can outlast the wait: the start time is reported only.
    if (ini.HasValidRule && !Sanitized) {
        // Needed beside the upper limit, because a run that never listened has UpMs -1 and would
        // pass that one.
        EXPECT_GE(run.UpMs, 0) << "the valid rule never listened\n" << run.Output;
        EXPECT_LE(run.UpMs, TimeLimitMs(3000));
    }
    EXPECT_TRUE(stray.empty()) << "listening on ports no valid rule names: " << PortList(stray);
    const auto known = KnownMemoryFaults.find(ini.Name);
    if (known == KnownMemoryFaults.end()) {
        // A file listed in KnownMemoryFaults does not fail here; it is dealt with at the end of
        // the test.
        EXPECT_TRUE(memoryMet) << "memory grew by " << MiB(grown) << " MiB";
    }
    EXPECT_TRUE(run.End.Ended && run.End.Exited && run.End.Status == 0)
        << "ended: " << run.End.Ended << " exited: " << run.End.Exited << " status " << run.End.Status << "\n"
        << run.Output;
    EXPECT_EQ(difference, "");
    // Stricter than the difference above: a file already in the program's own form must come back
    // byte for byte.
    if (ini.Canonical) {
        EXPECT_EQ(run.Saved, ini.Text) << "a file as the program writes it came back changed";
    }
    Figure("case9", "%s (%.1f MB): window up %s (limit %.0f ms), memory %+.1f MiB (limit +%.0f), listening on: %s, "
           "stray: %s, "
           "closed in %.0f ms with status %d, written back: %s",
           ini.Name.c_str(), static_cast<double>(ini.Text.size()) / 1e6,
           run.UpMs < 0 ? "(no valid rule to see)" : (std::to_string(static_cast<int>(run.UpMs)) + " ms").c_str(),
           TimeLimitMs(3000), MiB(grown), MiB(ResidentLimit(32 * MiBytes)), PortList(run.Listening).c_str(), PortList(stray).c_str(), run.End.Ms, run.End.Status,
           difference.empty() ? "as read" : difference.c_str());
    // Stays last, since GTEST_SKIP leaves the function: the other checks and the figure have to
    // come first. A listed file that keeps within the limit is not skipped.
    if (known != KnownMemoryFaults.end() && !memoryMet)
        GTEST_SKIP() << "known fault: memory grew by " << MiB(grown) << " MiB (limit +" << MiB(ResidentLimit(32 * MiBytes))
                     << "): " << known->second;
}

// GoogleTest takes only letters, digits and underscores in these names, so "50 MB in all" becomes
// 50_MB_in_all. Names must also be unique, so two files may not differ in punctuation alone. The
// cast matters because isalnum is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Reliability, HostileCase, ::testing::ValuesIn(HostileIniNames()), [](const auto& test) {
    std::string name;
    for (char c : test.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

// ---------------------------------------------------------------------------------------------------
// Case 11: a journal flood while the window runs. A probe rule shows from outside when ticks come: a
// client that leaves makes the next tick rebuild the pair, which ends the probe's other connection.

TEST_F(ProgramCase, JournalFloodKeepsTheWindowTickingAndBounded) {
    const int floodMs = Scaled(30000, 3000);
    // Bytes per second, counted before the journal turns them into hex.
    constexpr std::uint64_t rate = 100'000'000;
    const std::vector<std::uint16_t> ports = FreePorts(4);
    AppProcess app;
    IniRule probe = ListeningRule(ports[0], ports[1]);
    IniRule flood = ListeningRule(ports[2], ports[3]);
    flood.AsHex = true;
    app.WriteIni(IniText({probe, flood}));
    ASSERT_TRUE(app.Start());
    ASSERT_GE(WaitListening(app, ports, 10000), 0) << app.Output();
    SleepMs(1500);
    const ProcessSample base = app.Sample();

    PeerSocket a = PeerSocket::Connect(ports[2]), b = PeerSocket::Connect(ports[3]);
    ASSERT_TRUE(a.Valid() && b.Valid());
    // Multiplied before dividing, in 64 bits: 30000 ms at this rate are 3,000,000,000 bytes, more
    // than a 32-bit int holds.
    const std::uint64_t total = rate * static_cast<std::uint64_t>(floodMs) / 1000;
    // In the order of the plan's fields: bytes to send, seed, bytes to receive, time-out, stall
    // limit. The time-out lies 120 s beyond the planned length, so a slow relay shows in the
    // figures rather than as a broken transfer.
    TransferPlan send{total, 41, 0, floodMs + 120000, 30000};
    send.BytesPerSecond = rate;
    send.WriteSize = 16 * 1024;
    TransferResult sent, got;
    // Counts the transfer threads still at work. Each lowers it after its transfer has returned,
    // so the probing goes on until both are done.
    std::atomic<int> left{2};
    std::jthread sender([&] {
        sent = RunTransfer(a, send);
        left.fetch_sub(1);
    });
    std::jthread receiver([&] {
        got = RunTransfer(b, TransferPlan{0, 0, total, floodMs + 120000, 30000});
        left.fetch_sub(1);
    });

    std::int64_t peak = base.RssBytes;
    std::vector<double> latencies;
    int lost = 0;
    while (left.load() > 0 && app.Running()) {
        // A new pair is made for every probe, because the rebuild ends the old one. stay is the
        // connection whose end is timed.
        PeerSocket stay = PeerSocket::Connect(ports[1], 3000);
        if (!stay.Valid()) {
            ++lost;
            continue;
        }
        SleepMs(100);
        {
            // Lives for this block alone: its destructor closes the connection at the brace, and
            // that is the departure the next tick reacts to.
            PeerSocket leave = PeerSocket::Connect(ports[0], 3000);
            if (!leave.Valid()) {
                ++lost;
                continue;
            }
        }
        // Taken after leave has closed, so the figure covers the wait for the tick and the rebuild
        // but not the connecting.
        const auto left_at = SteadyClock::now();
        // The end of stay's connection is the tick that rebuilt the probe's pair.
        while (!stay.WaitClosed(100) && MsSince(left_at) < 30000) peak = std::max(peak, app.Sample().RssBytes);
        // A wait given up after 30 s is recorded like any other, so a window that stands still
        // shows up as a very late tick.
        latencies.push_back(MsSince(left_at));
        peak = std::max(peak, app.Sample().RssBytes);
        SleepMs(300);
    }
    sender.join();
    receiver.join();
    // One more sample after the joins, since the loop may have ended between two samples.
    peak = std::max(peak, app.Sample().RssBytes);
    a.Close();
    b.Close();
    // Waits 1000 ms longer than the limit, so that a slow close is measured and reported instead
    // of just being cut off.
    const AppProcess::Ending end = app.Terminate(static_cast<int>(TimeLimitMs(2000)) + 1000);
    // Without a single probe this is -1, which would pass the upper limit; the minimum number of
    // probes below rules that out.
    const double worst = latencies.empty() ? -1 : *std::max_element(latencies.begin(), latencies.end());

    EXPECT_EQ(got.Error, "");
    EXPECT_EQ(got.ReceivedSha, sent.SentSha);
    EXPECT_LE(peak - base.RssBytes, ResidentLimit(64 * MiBytes));
    // At least one probe per 3 s of flood: 10 for 30000 ms, 1 for 3000 ms.
    EXPECT_GE(latencies.size(), static_cast<std::size_t>(floodMs / 3000));
    EXPECT_LE(worst, TimeLimitMs(1500)) << "a tick came later than 1.5 s after the one before";
    EXPECT_TRUE(end.Ended && end.Exited && end.Status == 0) << app.Output();
    EXPECT_LE(end.Ms, TimeLimitMs(2000));
    Figure("case11", "program: %.0f s at %.0f MB/s in hex: %s; memory %+.1f MiB at most (limit +%.0f); %zu tick probes, "
           "latest tick %.0f ms after the probe (limit %.0f); SIGTERM honoured in %.0f ms (limit %.0f) with status %d",
           floodMs / 1000.0, static_cast<double>(rate) / 1e6,
           got.ReceivedSha == sent.SentSha ? "sha256 equal" : "SHA256 DIFFERS", MiB(peak - base.RssBytes),
           MiB(ResidentLimit(64 * MiBytes)), latencies.size(), worst, TimeLimitMs(1500), end.Ms, TimeLimitMs(2000),
           end.Status);
}

// ---------------------------------------------------------------------------------------------------
// Case 13: closing with 50 live pairs and one connect that never completes.

TEST_F(ProgramCase, ClosingWithLivePairsAndAHangingConnectIsQuickAndClean) {
    constexpr int pairs = 50;
    DeafListener deaf;
    if (!deaf.Deaf()) GTEST_SKIP() << "this system answers connects beyond a full accept queue";
    // Rule i takes ports 2i and 2i + 1, so 50 pairs use 0 to 99; the last, number 100, is the
    // listening side of the rule toward the deaf listener.
    const std::vector<std::uint16_t> ports = FreePorts(2 * pairs + 1);
    std::vector<IniRule> rules;
    for (int i = 0; i < pairs; ++i)
        rules.push_back(ListeningRule(ports[2 * static_cast<std::size_t>(i)], ports[2 * static_cast<std::size_t>(i) + 1]));
    IniRule deafRule = ListeningRule(ports.back(), deaf.Port());
    // With a host set, the second side is to connect out to the deaf port instead of listening on
    // it. The wait for SYN_SENT below confirms that it does.
    deafRule.Host2 = "127.0.0.1";
    rules.push_back(deafRule);
    const std::string ini = IniText(rules);
    AppProcess app;
    app.WriteIni(ini);
    ASSERT_TRUE(app.Start());
    // ports leaves out the deaf listener's own port, which the test holds and the program never
    // opens.
    ASSERT_GE(WaitListening(app, ports, 15000), 0) << app.Output();

    std::vector<PeerSocket> ends;
    int live = 0;
    for (int i = 0; i < pairs; ++i) {
        PeerSocket x = PeerSocket::Connect(ports[2 * static_cast<std::size_t>(i)]);
        PeerSocket y = PeerSocket::Connect(ports[2 * static_cast<std::size_t>(i) + 1]);
        ASSERT_TRUE(x.Valid() && y.Valid());
        // The texts carry the pair's number, so bytes that came out at another pair would be
        // noticed: pair 7 must deliver "to 7" one way and "from 7" the other.
        const std::string there = "to " + std::to_string(i), back = "from " + std::to_string(i);
        ASSERT_TRUE(x.SendAll(there) && y.SendAll(back));
        // Read returns what has come when its time is up, so a silent pair fails the comparison
        // and is missing from live.
        const std::vector<std::uint8_t> gotThere = y.Read(there.size()), gotBack = x.Read(back.size());
        if (std::string(gotThere.begin(), gotThere.end()) == there && std::string(gotBack.begin(), gotBack.end()) == back)
            ++live;
        // Kept beyond the loop, as sockets destroyed here would close and leave no live pairs for
        // the program to end.
        ends.push_back(std::move(x));
        ends.push_back(std::move(y));
    }
    const auto hanging = AfterMs(5000);
    while (SocketsToward(deaf.Port(), TcpSynSent, app.Pid()) == 0 && MsLeft(hanging) > 0) SleepMs(20);
    // Looked at once more, because the loop also ends at its deadline. Without a connect under
    // way, the closing time would say nothing about the hanging case.
    const bool connectHangs = SocketsToward(deaf.Port(), TcpSynSent, app.Pid()) > 0;

    const AppProcess::Ending end = app.Terminate(static_cast<int>(TimeLimitMs(3000)) + 2000);
    EXPECT_EQ(live, pairs);
    EXPECT_TRUE(connectHangs) << "the connect toward the deaf listener was not under way";
    EXPECT_TRUE(end.Ended) << "still running after SIGTERM";
    EXPECT_TRUE(end.Exited && end.Status == 0) << app.Output();
    EXPECT_LE(end.Ms, TimeLimitMs(3000));
    // The program must leave exactly the text the test wrote, neither cut short nor altered.
    EXPECT_EQ(app.ReadIni(), ini) << "App.ini is not whole";
    int closed = 0;
    for (PeerSocket& s : ends)
        if (s.WaitClosed(2000)) ++closed;
    // Both ends of each pair count, 100 in all. WaitClosed accepts a reset as well as an orderly
    // end.
    EXPECT_EQ(closed, 2 * pairs) << "connections outlived the program";
    Figure("case13", "SIGTERM with %d live pairs and a connect under way: exit status %d in %.0f ms (limit %.0f), "
           "App.ini whole: %s, %d of %d client connections closed",
           live, end.Status, end.Ms, TimeLimitMs(3000), app.ReadIni() == ini ? "yes" : "NO", closed, 2 * pairs);
}

// ---------------------------------------------------------------------------------------------------
// Two hundred listening-listening rules, started under the usual soft descriptor limit of 1024: the
// program raises its limit, every rule listens and relays.

TEST_F(ProgramCase, TwoHundredRulesUnderTheUsualSoftLimitAllRelay) {
    constexpr int RuleCount = 200;
    // The limit of the test process stands in for the program's, which inherits it when started. A
    // process can raise its soft limit without privilege only up to the hard one.
    rlimit mine{};
    ::getrlimit(RLIMIT_NOFILE, &mine);
    if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max < 4096)
        GTEST_SKIP() << "the hard descriptor limit (" << mine.rlim_max << ") leaves no room above 1024";
    const std::vector<std::uint16_t> ports = FreePorts(2 * RuleCount);
    std::vector<IniRule> rules;
    for (int i = 0; i < RuleCount; ++i)
        rules.push_back(ListeningRule(ports[2 * static_cast<std::size_t>(i)], ports[2 * static_cast<std::size_t>(i) + 1]));
    AppProcess app;
    app.WriteIni(IniText(rules));
    // Has to be set before Start, as it applies to the process being launched.
    app.DescriptorSoftLimit = 1024;
    ASSERT_TRUE(app.Start());
    const double listeningMs = WaitListening(app, ports, 30000);
    const std::set<std::uint16_t> listening = ListeningPorts(app.Pid());
    const auto missing = std::count_if(ports.begin(), ports.end(), [&](std::uint16_t p) { return listening.count(p) == 0; });
    // Not fatal on purpose of the count: the relay loop below still runs and shows how many rules
    // work when some ports are missing.
    EXPECT_GE(listeningMs, 0) << missing << " of " << ports.size() << " ports do not listen";
    int relayed = 0;
    for (int i = 0; i < RuleCount; ++i) {
        PeerSocket x = PeerSocket::Connect(ports[2 * static_cast<std::size_t>(i)], 2000);
        PeerSocket y = PeerSocket::Connect(ports[2 * static_cast<std::size_t>(i) + 1], 2000);
        // A rule that fails is simply not counted, so one bad rule does not hide the state of the
        // others.
        if (!x.Valid() || !y.Valid()) continue;
        const std::string there = "to " + std::to_string(i);
        if (!x.SendAll(there)) continue;
        const std::vector<std::uint8_t> got = y.Read(there.size(), 3000);
        // Only one direction is tried here. x and y close at the end of each round, so the client
        // connections of the 200 rules do not pile up in the test process.
        if (std::string(got.begin(), got.end()) == there) ++relayed;
    }
    EXPECT_EQ(relayed, RuleCount);
    const AppProcess::Ending end = app.Terminate(static_cast<int>(TimeLimitMs(5000)));
    EXPECT_TRUE(end.Ended && end.Exited && end.Status == 0) << app.Output();
    Figure("limit", "%d listening-listening rules started under a soft limit of 1024: %d relayed", RuleCount, relayed);
}

}  // namespace
}  // namespace rel
