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

/// Restarts every rule whose LastActivity is more than IdleLimit old; a disabled rule is passed over. A rule whose start raises an
/// Exception is tried again by the next pass; the rules after it are supervised as usual. The pass's
/// first failure gets one red "Exception: " line, and so does any other whose message its rule did not
/// fail with the pass before. A rule whose pair could need more descriptors than the limit leaves (after
/// the running rules' needs and DescriptorReserve) is not started and waits: one red line a pass says
/// how many wait and which limit to raise. Main thread only.
void SuperviseRules();

/// Descriptors the pass leaves free beside what the running rules may need: the journal, the control
/// socket and its clients, the settings file, the window's own.
constexpr long DescriptorReserve = 128;
/// The most descriptors the rule's pair may hold at once: a listening socket and its client, or one
/// outgoing connection, for each socket; 0 for a rule that builds nothing.
long DescriptorsNeeded(const RuleData& rule);

/// The index in Rules of the rule with this Id, -1 when no rule has it (any more). Main thread only; a
/// map kept from one change of the registry to the next makes it cheap enough for every journal line.
std::int32_t RuleIndexOf(std::uint32_t id);
/// Tells RuleIndexOf that rules kept their places but changed their Ids (a window's copies of a service's
/// rules). Main thread only.
void RuleIdsChanged();

/// Whether both of the rule's sockets can be used (SocketUsable). The relay builds nothing for a rule that
/// cannot run.
bool RuleRunnable(const RuleData& rule);
/// The red journal line for a rule (at index in Rules) whose port or host cannot be used; empty for a
/// runnable rule.
MString UnusableRuleLine(const RuleData& rule, std::int32_t index);
/// Journals UnusableRuleLine in ErrorColor when the rule cannot run. Any thread.
void JournalIfUnusable(const RuleData& rule, std::int32_t index);
