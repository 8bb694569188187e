// The engine at scale, in this process: N listening–listening rules started by a supervisor pass, the
// passes that follow (nothing due), the status answer of the control socket, and stopping them all; with
// the threads, descriptors and memory the rules hold.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "IoLoop.h"
#include "ProcessLimits.h"
#include "Richlogclass.h"
#include "Rules.h"
#include "ServiceEngine.h"

namespace {

const char* const Usage =
    "usage: bench_scale [--rules N] [--first-port P] [--passes K]\n"
    "Adds N listening-listening rules (default: as many as the descriptor limit lets run with both clients\n"
    "connected, at most 10000) on ports P.. (default 20000; two a rule), then prints:\n"
    "  start ms=T listening=L          the first supervisor pass, which starts them all\n"
    "  pass median_ms=M max_ms=X       K passes (default 20) with nothing due\n"
    "  alarm_pass median_ms=M max_ms=X ratio=R   the same with an alarm time on both sockets of every rule\n"
    "                                  (watched, none due), and its median over the pass's without\n"
    "  status median_ms=M max_ms=X bytes=B   the control socket's status answer, 10 times\n"
    "  held threads=T fds=F pss_kib=P  what the process holds with the rules idle\n"
    "  stop ms=T                       clearing every rule\n";

using SteadyClock = std::chrono::steady_clock;

double MsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

std::size_t Entries(const char* folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

long PssKib() {
    std::ifstream in("/proc/self/smaps_rollup");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return -1;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The journal's lines go nowhere: only their cost to the producers counts.
void DropJournal() {
    MAutoLock lock(ReLog.Lock);
    ReLog.Queue.clear();
}

}  // namespace

int main(int argc, char** argv) {
    long rules = -1;
    int firstPort = 20000;
    int passes = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--rules" && next) {
            rules = std::atol(next);
            ++i;
        } else if (a == "--first-port" && next) {
            firstPort = std::atoi(next);
            ++i;
        } else if (a == "--passes" && next) {
            passes = std::atoi(next);
            ++i;
        } else {
            std::fputs(Usage, a == "--help" ? stdout : stderr);
            return a == "--help" ? 0 : 2;
        }
    }
    const long limit = platform::RaiseDescriptorLimit();
    if (rules < 0) rules = std::min<long>(10000, (limit - DescriptorReserve) / 4);
    if (firstPort + 2 * rules > 65535) {
        std::fprintf(stderr, "bench_scale: ports %d.. do not hold %ld rules\n", firstPort, rules);
        return 2;
    }
    const std::size_t threadsBefore = Entries("/proc/self/task");
    const std::size_t fdsBefore = Entries("/proc/self/fd");
    const long pssBefore = PssKib();

    for (long i = 0; i < rules; ++i) {
        RuleData* rule = Rules.Add();
        rule->Port1 = firstPort + static_cast<int>(2 * i);
        rule->Port2 = firstPort + static_cast<int>(2 * i + 1);
    }
    SteadyClock::time_point began = SteadyClock::now();
    SuperviseRules();
    const double startMs = MsSince(began);
    long listening = 0;
    for (std::int32_t i = 0; i < Rules.Count(); ++i)
        if (Rules.At(i)->Proxy) ++listening;
    DropJournal();
    std::printf("start ms=%.1f listening=%ld rules=%ld limit=%ld\n", startMs, listening, rules, limit);

    std::vector<double> passMs;
    for (int k = 0; k < passes; ++k) {
        began = SteadyClock::now();
        SuperviseRules();
        passMs.push_back(MsSince(began));
        DropJournal();
    }
    std::printf("pass median_ms=%.2f max_ms=%.2f\n", Median(passMs), *std::max_element(passMs.begin(), passMs.end()));

    // Every socket watched for an alarm that is not due: what the alarms add to every pass.
    for (std::int32_t i = 0; i < Rules.Count(); ++i)
        for (SideOptions& side : Rules.At(i)->Options.Sides) side.Alarm = MaxAlarm;
    std::vector<double> alarmMs;
    for (int k = 0; k < passes; ++k) {
        began = SteadyClock::now();
        SuperviseRules();
        alarmMs.push_back(MsSince(began));
        DropJournal();
    }
    std::printf("alarm_pass median_ms=%.2f max_ms=%.2f ratio=%.2f\n", Median(alarmMs),
                *std::max_element(alarmMs.begin(), alarmMs.end()), Median(alarmMs) / std::max(Median(passMs), 1e-6));

    control::ServiceEngine engine;
    control::Request status;
    status.Name = "status";
    status.Version = control::ProtocolVersion;
    std::vector<double> statusMs;
    std::size_t bytes = 0;
    for (int k = 0; k < 10; ++k) {
        began = SteadyClock::now();
        bytes = engine.HandleLine(status).size();
        statusMs.push_back(MsSince(began));
    }
    std::printf("status median_ms=%.2f max_ms=%.2f bytes=%zu\n", Median(statusMs),
                *std::max_element(statusMs.begin(), statusMs.end()), bytes);

    const long pss = PssKib();
    std::printf("held threads=%zu fds=%zu pss_kib=%ld per_rule_pss_kib=%.2f loops=%zu\n",
                Entries("/proc/self/task") - threadsBefore, Entries("/proc/self/fd") - fdsBefore, pss - pssBefore,
                static_cast<double>(pss - pssBefore) / static_cast<double>(std::max(1L, listening)),
                platform::IoLoop::Count());

    began = SteadyClock::now();
    Rules.Clear();
    std::printf("stop ms=%.1f\n", MsSince(began));
    DropJournal();
    return 0;
}
