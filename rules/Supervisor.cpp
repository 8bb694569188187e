// The supervisor pass: starts new rules and rebuilds disconnected or idle pairs, once per tick.
#include "Rules.h"

#include <memory>
#include <vector>

#include "Clock.h"
#include "Exception.h"
#include "Proxysrvunit.h"
#include "Richlogclass.h"

bool RuleIsDue(TDateTime now, TDateTime lastActivity) { return now - lastActivity > IdleLimit; }

void SuperviseRules() {
    const TDateTime now = Now();
    try {
        // The registry changes only on this thread, so its records stay put through the pass. A
        // LastActivity of 0 (new, released or disconnected) is always older than the limit.
        std::vector<RuleData*> due;
        for (std::int32_t i = 0; i < Rules.Count(); ++i) {
            RuleData* rule = Rules.At(i);
            if (rule != nullptr && RuleIsDue(now, rule->LastActivity.load())) due.push_back(rule);
        }
        // Every due pair is told to stop first, so that endpoints stuck in a connect are waited for
        // once, together, rather than one after another.
        for (RuleData* rule : due) rule->BeginRelease();
        for (RuleData* rule : due) rule->ReleaseProxy();
        for (RuleData* rule : due) {
            // Stored before Start, so a pair that fails half-built is freed by the next pass.
            rule->Proxy = std::make_unique<ProxySrv>(rule);
            rule->Proxy->Start();
            rule->LastActivity.store(Now());
        }
    } catch (const Exception& e) {
        ReLog.AddLine(ErrorColor, MString(u"Exception: ") + e.Message);
    }
}
