// One rule and the release of its running pair.
#include "RuleData.h"

#include "Proxysrvunit.h"

RuleData::RuleData() = default;

RuleData::~RuleData() { ReleaseProxy(); }

void RuleData::ReleaseProxy() {
    if (Proxy) {
        Proxy->Stop();
        Proxy.reset();
    }
    LastActivity.store(0);
}
