// A silent device raises an alarm: the sockets' alarms, raised and ended by the supervisor pass, and the
// alarm command, the operator's program told of every alarm's start and end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "MString.h"
#include "SysTypes.h"

struct RuleData;

/// Colour of the line that starts an alarm: red to the eye, a value of its own beside the lines' kind
/// (TLineKind::Alarm, a warning for syslog), so that a reader of the colours alone tells it from an error.
constexpr TColor AlarmColor = 0x0000E0;
/// Colour of the line that ends an alarm (data from the far end again).
constexpr TColor AlarmEndColor = 0x006400;
/// Colour of the line of an alarm command that did its work (exit status 0).
constexpr TColor AlarmCommandColor = 0x008000;
/// How long an alarm command may run before it is killed with its whole process group.
constexpr int AlarmCommandLimitMs = 30000;

/// Splits an AlarmCommand value into the program's path and its arguments, at spaces and tabs; nothing is
/// expanded, quoted or escaped. An empty (or blank) value is no command. False, with the reason (Russian),
/// when the first word is not an absolute path.
bool ParseAlarmCommand(std::string_view text, std::vector<std::string>& argv, std::string& error);

/// Takes the AlarmCommand just read from the settings (at load and at every reload). A value that cannot
/// be used, or a program that cannot be run now, gets one red line; a program that is missing now is still
/// tried at each alarm (it may be installed later), a value that is not a path is not. Main thread.
void SetAlarmCommand(const MString& text);
/// The AlarmCommand in force, as written; empty: none.
const MString& AlarmCommandText();

/// One start or end of an alarm, as its command is told of it.
struct AlarmEvent {
    std::uint64_t Queue = 0;  // the rule's Id: the rule's commands run one at a time
    std::int32_t Rule = 0;    // the rule's number as the grid counts (1 is the first)
    MString Name;             // the rule's name; empty: none
    int Socket = 1;           // 1 or 2
    std::int32_t Port1 = 0;
    std::int32_t Port2 = 0;
    MString Host1;            // empty: socket 1 listens
    MString Host2;
    bool Start = true;        // false: the alarm's end
    std::int64_t Seconds = 0; // start: how long the socket has been silent; end: how long the alarm lasted
};

/// The variables an alarm command is given for event: PAIRLANE_RULE, PAIRLANE_NAME, PAIRLANE_SOCKET,
/// PAIRLANE_PORT1, PAIRLANE_HOST1, PAIRLANE_PORT2, PAIRLANE_HOST2, PAIRLANE_EVENT (start or end) and
/// PAIRLANE_DURATION (seconds), each "NAME=value".
std::vector<std::string> AlarmEnvironment(const AlarmEvent& event);

/// Runs the alarm command, if one is set, for event: at once, or once the rule's command before it has
/// ended; a command of the same socket still waiting is replaced by this one. Never waits. Main thread.
void RunAlarmCommand(const AlarmEvent& event);
/// Journals one line for every alarm command that ended since the last call (green for a status of 0,
/// red otherwise), and one for commands dropped because too many waited. Main thread: the supervisor pass.
void JournalAlarmCommands();
/// Kills the commands that run (with their groups); the waiting ones never run. Main thread, at exit, or
/// before a test changes the limit.
void StopAlarmCommands();
/// The time limit of the commands started from now on; AlarmCommandLimitMs unless a test shortens it.
void SetAlarmCommandLimit(int ms);
/// Alarm commands running or waiting. Main thread.
std::size_t AlarmCommandsPending();

/// Raises and ends the rules' alarms at now (seconds since 1970, time32's clock). A socket with an alarm
/// time (its Alarm option, minutes) from whose far end no data has come for that long, whether it was
/// connected or not, gets an alarm: one line in AlarmColor ("Правило 3, сокет 1 (Srv 5001): нет данных
/// 15 мин") and the alarm command. Its silence counts from the far end's last data, or from the first pass
/// that watched the socket (the rule's load, the option's setting) when none came since. Data from the far
/// end (the socket's Heard stamp, whether or not the bytes could be relayed yet) ends the alarm with one
/// line saying how long it lasted, and the command again; so does switching the alarm time off. A rebuilt pair or a reloaded unchanged rule keeps its alarm. Costs two compares per
/// rule without alarm times. Main thread: the supervisor pass, once a second.
void CheckAlarms(std::int64_t now);
/// The line that starts the alarm of the rule's socket (side 0 or 1) at index: "Правило 3, сокет 1 (Srv
/// 5001): нет данных 15 мин".
MString AlarmStartText(const RuleData& rule, std::int32_t index, int side);
/// The sockets in alarm among Rules, mirrored ones included (the window's caption). Main thread.
std::int32_t AlarmCount();
/// The journal's name of a socket: "Srv 5001" for a listening one, "host:port" for a connecting one.
MString SocketName(const MString& host, std::int32_t port);
/// A duration as the journal says it: "40 с", "17 мин 3 с", "2 ч 5 мин".
MString DurationText(std::int64_t seconds);
