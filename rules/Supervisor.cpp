// The supervisor pass: starts new rules and rebuilds disconnected or idle pairs, once per tick.
#include "Rules.h"

#include <memory>

#include "Clock.h"
#include "Exception.h"
#include "Proxysrvunit.h"
#include "Richlogclass.h"

bool RuleIsDue(TDateTime now, TDateTime lastActivity) { return now - lastActivity > IdleLimit; }

void SuperviseRules() {
    const TDateTime now = Now();
    try {
        // Count is read anew on every round; the registry changes only on this thread, so it stays put.
        for (std::int32_t i = 0; i < Rules.Count(); ++i) {
            RuleData* rule = Rules.At(i);
            if (rule == nullptr) continue;
            // A LastActivity of 0 (new, released or disconnected) is always older than the limit.
            if (RuleIsDue(now, rule->LastActivity.load())) {
                rule->ReleaseProxy();
                // Stored before Start, so a pair that fails half-built is freed by the next pass.
                rule->Proxy = std::make_unique<ProxySrv>(rule);
                rule->Proxy->Start();
                rule->LastActivity.store(Now());
            }
        }
    } catch (const Exception& e) {
        ReLog.AddLine(ErrorColor, MString(u"Exception: ") + e.Message);
    }
}
