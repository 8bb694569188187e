// The supervisor pass: starts new rules and rebuilds disconnected or idle pairs, once per tick.
#include "Rules.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "Alarms.h"
#include "Clock.h"
#include "ProcessLimits.h"
#include "Exception.h"
#include "Formats.h"
#include "Proxysrvunit.h"
#include "Richlogclass.h"

bool RuleIsDue(TDateTime now, TDateTime lastActivity) { return now - lastActivity > IdleLimit; }

long DescriptorsNeeded(const RuleData& rule) {
    if (!RuleRunnable(rule)) return 0;
    return (rule.Host1.IsEmpty() ? 2 : 1) + (rule.Host2.IsEmpty() ? 2 : 1);
}

void SuperviseRules() {
    const TDateTime now = Now();
    // The registry changes only on this thread, so its records stay put through the pass. A LastActivity
    // of 0 (new, released or disconnected) is always older than the limit.
    std::vector<RuleData*> due;
    // What the rules that go on running may need: every listening socket with its client, every
    // outgoing connection. Rules started beyond the limit would take the descriptors that the running
    // ones need to accept their clients, and then no rule would relay.
    long committed = 0;
    for (std::int32_t i = 0; i < Rules.Count(); ++i) {
        RuleData* rule = Rules.At(i);
        // A disabled rule keeps its place and runs nothing (disabling it released its pair).
        if (rule == nullptr || rule->Options.Disabled) continue;
        if (RuleIsDue(now, rule->LastActivity.load()))
            due.push_back(rule);
        else if (rule->Proxy)
            committed += DescriptorsNeeded(*rule);
    }
    const long limit = platform::DescriptorLimit();
    long room = limit < 0 ? -1 : limit - DescriptorReserve - committed;
    std::int32_t waiting = 0;
    long wanted = 0;
    // Every due pair is told to stop first, so that endpoints stuck in a connect are waited for once,
    // together, rather than one after another.
    for (RuleData* rule : due) rule->BeginRelease();
    for (RuleData* rule : due) rule->ReleaseProxy();
    // A pass journals the first failure it meets, and any other only when it is new for its rule: a
    // rule that fails again as it failed the pass before stays quiet. One rule on a taken port gives one
    // red line per pass; thousands of them (a damaged settings file) give one line each once, then one a
    // pass, not thousands a second.
    bool failureJournalled = false;
    for (RuleData* rule : due) {
        const long need = DescriptorsNeeded(*rule);
        if (room >= 0 && need > room) {
            ++waiting;
            wanted += need;
            continue;  // stays due (LastActivity 0): started once descriptors are free
        }
        if (room >= 0) room -= need;
        // One rule that cannot start (a port held by another program) must not hold back the rules
        // behind it: it stays due, and the next pass tries it again.
        try {
            // Stored before Start, so that a pair failing half-built is the rule's to free.
            rule->Proxy = std::make_unique<ProxySrv>(rule);
            // Stamped before Start: a connection that ends while the pair is still starting sets 0
            // after this, and the pair is rebuilt at the next pass instead of idling for the limit.
            rule->LastActivity.store(Now());
            rule->Proxy->Start();
            rule->StartFailure = MString();
        } catch (const Exception& e) {
            // The half-built pair goes at once: with many failing rules, pairs kept until the next pass
            // would hold descriptors enough to starve the rules that do run. The rule stays due.
            rule->LastActivity.store(0);
            rule->Proxy.reset();
            const bool repeated = rule->StartFailure == e.Message;
            if (!repeated) rule->StartFailure = e.Message;
            if (!repeated || !failureJournalled)
                ReLog.AddLine(ErrorColor, MString(u"Exception: ") + e.Message, TLineTag{rule->Id, 0, TLineKind::Error});
            failureJournalled = true;
            if (room >= 0) room += need;
        }
    }
    if (waiting > 0)
        ReLog.AddLine(ErrorColor, u"Не запущено правил: " + IntToStr(waiting) + u" — не хватает дескрипторов: предел " +
                                      IntToStr(limit) + u", нужно ещё " + IntToStr(wanted - std::max(room, 0L)) +
                                      u"; поднимите предел открытых файлов (LimitNOFILE= у службы, ulimit -n)");
    CheckAlarms(static_cast<std::int64_t>(time32()));
    JournalAlarmCommands();
}

bool RuleRunnable(const RuleData& rule) {
    return SocketUsable(rule.Port1, rule.Host1) && SocketUsable(rule.Port2, rule.Host2);
}

MString UnusableRuleLine(const RuleData& rule, std::int32_t index) {
    if (RuleRunnable(rule)) return MString();
    const MString head = u"Правило " + IntToStr(static_cast<std::int64_t>(index) + 1) + u", сокет ";
    for (int side = 0; side < 2; ++side) {
        const std::int32_t port = side == 0 ? rule.Port1 : rule.Port2;
        const MString& host = side == 0 ? rule.Host1 : rule.Host2;
        if (!PortUsable(port))
            return head + IntToStr(side + 1) + u": порт " + IntToStr(port) + u" вне диапазона 1..65535, правило не работает";
        if (!HostUsable(host)) {
            // The host itself is not written out: its control characters would act on a terminal.
            return head + IntToStr(side + 1) + u": в адресе сервера управляющий символ (код " +
                   IntToHex(FirstControlCharacter(host.View()), 2) + u"), правило не работает";
        }
    }
    return MString();
}

void JournalIfUnusable(const RuleData& rule, std::int32_t index) {
    MString line = UnusableRuleLine(rule, index);
    if (!line.IsEmpty()) ReLog.AddLine(ErrorColor, std::move(line), TLineTag{rule.Id, 0, TLineKind::Error});
}
