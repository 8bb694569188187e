// The one rule registry of the process.
#include "Rules.h"

#include <unordered_map>

#include "Proxysrvunit.h"

// Built after the journal (200) and so destroyed before it: clearing the rules stops pairs whose
// threads still journal.
uObjectFactoryT<RuleData> Rules __attribute__((init_priority(201)));

namespace {

// RuleIndexOf's map and the registry's generation it was made for. Main thread only.
std::unordered_map<std::uint32_t, std::int32_t> IndexById;
std::uint64_t IndexGeneration = UINT64_MAX;

}  // namespace

void RuleIdsChanged() { IndexGeneration = UINT64_MAX; }

std::int32_t RuleIndexOf(std::uint32_t id) {
    if (id == 0) return -1;
    if (IndexGeneration != Rules.Generation()) {
        IndexGeneration = Rules.Generation();
        IndexById.clear();
        for (std::int32_t i = 0; i < Rules.Count(); ++i)
            if (const RuleData* rule = Rules.At(i)) IndexById[rule->Id] = i;
    }
    auto it = IndexById.find(id);
    return it == IndexById.end() ? -1 : it->second;
}
