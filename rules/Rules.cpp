// The one rule registry of the process.
#include "Rules.h"

#include "Proxysrvunit.h"

// Built after the journal (200) and so destroyed before it: clearing the rules stops pairs whose
// threads still journal.
uObjectFactoryT<RuleData> Rules __attribute__((init_priority(201)));
