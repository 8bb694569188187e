// The rule registry and the supervisor pass that starts and rebuilds the rules' pairs.
#pragma once

#include "ObjectFactoryT.h"
#include "RuleData.h"
#include "SysTypes.h"

/// The one registry of rules, in grid and file order. Changed on the main thread only.
extern uObjectFactoryT<RuleData> Rules;

/// How old LastActivity may be before the rule is restarted: ten minutes.
constexpr TDateTime IdleLimit = 1.0 / 144.0;
/// Colour of the supervisor's exception line.
constexpr TColor ErrorColor = 255;

/// Whether a rule last active at lastActivity is due for a restart at now: strictly more than IdleLimit old.
bool RuleIsDue(TDateTime now, TDateTime lastActivity);

/// Restarts every rule whose LastActivity is more than IdleLimit old; journals an Exception in red
/// and ends the pass there. Main thread only.
void SuperviseRules();
