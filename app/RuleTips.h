// The rule grid's tooltips: what each socket of a rule is doing, and its counts of connections and failures.
#pragma once

#include <cstdint>

#include "MString.h"
#include "RuleData.h"

/// The tooltip of a socket cell (side 0 or 1): its alarm first, when it has one, then its state with the
/// details (peer, target, last error, seconds until the next attempt as seen at now, a time32() value),
/// when data last came from the far end and went out to it, and how many clients were turned away; or that
/// the rule is disabled or cannot run. Main thread (the alarm is the main thread's).
MString SideToolTip(const RuleData& rule, int side, std::uint32_t now);
/// The same for a status given directly; runnable false explains that the rule's ports cannot run;
/// alarmMinutes is the socket's alarm time, named for a silent socket (0: not named).
MString SideStatusText(const SideStatus& status, bool runnable, std::uint32_t now, std::int32_t alarmMinutes = 0);
/// The tooltip's line for a socket in alarm: "Тревога с <date-time>: нет данных дольше 15 мин"; empty
/// without an alarm. Main thread.
MString AlarmTipText(const RuleData& rule, int side);
/// The first line of a named rule's tooltips ("Правило «насос 3»"); empty for a rule without a name.
MString NameToolTip(const RuleData& rule);
/// The tooltip of the last-activity cell: connections and failures of each socket.
MString CountsToolTip(const RuleData& rule);
/// The tooltip's line for figures no longer refreshed: since when (seconds since 1970; 0: unknown).
MString StaleText(std::int64_t since);
