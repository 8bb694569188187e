// The alarm command: the operator's program, told of every alarm's start and end of a rule's socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "MString.h"
#include "SysTypes.h"

/// Colour of an alarm's own lines: red to the eye, a value of its own, so that a reader of the journal
/// (a colour-blind filter, a priority for syslog) tells an alarm from an error.
constexpr TColor AlarmColor = 0x0000E0;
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
    std::uint64_t Queue = 0;  // one per rule: the rule's commands run one at a time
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
