// The alarm command: read from the settings, run for each alarm's start and end, its ends journalled.
#include "Alarms.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "CommandRunner.h"
#include "Exception.h"
#include "Formats.h"
#include "Richlogclass.h"
#include "Rules.h"

namespace {

// Everything here is the main thread's; the runner's thread has its own state behind its lock.
MString CommandText;
std::vector<std::string> CommandArgv;  // empty: no command
std::unique_ptr<platform::CommandRunner> Runner;
int LimitMs = AlarmCommandLimitMs;
std::uint64_t Dropped = 0;  // commands dropped since the last journal

// Output past this is more than a message: the command is told so in red.
constexpr std::uint64_t ChattyBytes = 64 * 1024;

// A tag carries what the report's line names: the rule's number then, the socket, start or end.
std::uint64_t TagOf(const AlarmEvent& e) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(e.Rule)) << 2) |
           (static_cast<std::uint64_t>(e.Socket == 2) << 1) | static_cast<std::uint64_t>(e.Start);
}

MString Subject(std::uint64_t tag) {
    return u"Правило " + IntToStr(static_cast<std::int64_t>(tag >> 2)) + u", сокет " + IntToStr((tag & 2) ? 2 : 1) +
           u": команда тревоги (" + ((tag & 1) ? u"начало" : u"конец") + u")";
}

// "0,4 с", "12 с": the decimal comma of the window's Russian.
MString SecondsText(std::int64_t ms) {
    if (ms >= 10000) return IntToStr(ms / 1000) + u" с";
    return IntToStr(ms / 1000) + u"," + IntToStr((ms % 1000) / 100) + u" с";
}

// The command's first line as the journal may show it: no control characters (a terminal reading
// `ctl journal -f` would obey them), no half character where the line was cut.
MString OutputText(std::string bytes) {
    std::size_t end = bytes.size();
    std::size_t lead = end;
    while (lead > 0 && (static_cast<unsigned char>(bytes[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
        const unsigned char c = static_cast<unsigned char>(bytes[lead - 1]);
        const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (need > 1 && end - (lead - 1) < need) bytes.resize(lead - 1);
    }
    std::u16string text = MString::FromUtf8(bytes).Str();
    for (char16_t& c : text)
        if (IsControlCharacter(c)) c = u'?';
    return MString(std::u16string_view(text));
}

MString ReportLine(const platform::CommandReport& r, bool& failed) {
    MString line = Subject(r.Tag);
    failed = true;
    switch (r.End) {
        case platform::CommandEnd::NotStarted:
            return line + u" не запущена: " + MString::FromUtf8(CommandArgv.empty() ? std::string() : CommandArgv.front()) +
                   u": " + MString::FromUtf8(platform::CommandErrorText(r.Code));
        case platform::CommandEnd::Exited:
            failed = r.Code != 0;
            line = line + (r.Code == 0 ? MString(u" выполнена") : u" завершилась с кодом " + IntToStr(r.Code));
            break;
        case platform::CommandEnd::Signalled: line = line + u" прервана сигналом " + IntToStr(r.Code); break;
        case platform::CommandEnd::TimedOut:
            line = line + u" не завершилась за " + IntToStr(LimitMs / 1000) + u" с и остановлена вместе со своими процессами";
            break;
        case platform::CommandEnd::Lost: line = line + u" завершилась, её код не узнать"; break;
    }
    if (r.End != platform::CommandEnd::TimedOut) line = line + u" за " + SecondsText(r.Milliseconds);
    if (r.LeftOver) {
        failed = true;
        line = line + u"; оставленные ею процессы остановлены";
    }
    if (r.OutputBytes > 0) {
        line = line + u"; вывод: «" + OutputText(r.Output) + u"»";
        if (r.OutputBytes > r.Output.size() + 1) line = line + u" (всего " + IntToStr(static_cast<std::int64_t>(r.OutputBytes)) + u" байт)";
        if (r.OutputBytes > ChattyBytes) failed = true;
    }
    return line;
}

std::string Variable(const char* name, const MString& value) {
    std::string text = value.ToUtf8();
    // An environment entry ends at its first zero byte.
    std::erase(text, '\0');
    return std::string(name) + "=" + text;
}

std::string Variable(const char* name, std::int64_t value) { return std::string(name) + "=" + std::to_string(value); }

}  // namespace

bool ParseAlarmCommand(std::string_view text, std::vector<std::string>& argv, std::string& error) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    if (!words.empty() && words.front().front() != '/') {
        error = "'" + words.front().substr(0, 64) + "' не полный путь к программе (он начинается с /)";
        return false;
    }
    argv = std::move(words);
    return true;
}

void SetAlarmCommand(const MString& text) {
    CommandText = text;
    CommandArgv.clear();
    std::string error;
    std::vector<std::string> argv;
    if (!ParseAlarmCommand(text.ToUtf8(), argv, error)) {
        ReLog.AddLine(ErrorColor, u"AlarmCommand: " + MString::FromUtf8(error) + u"; команда тревоги не задана");
        return;
    }
    CommandArgv = std::move(argv);
    if (CommandArgv.empty()) return;
    if (const int problem = platform::CheckProgram(CommandArgv.front()); problem != 0)
        ReLog.AddLine(ErrorColor, u"AlarmCommand: " + MString::FromUtf8(CommandArgv.front()) + u" сейчас не запустить: " +
                                      MString::FromUtf8(platform::CommandErrorText(problem)));
}

const MString& AlarmCommandText() { return CommandText; }

std::vector<std::string> AlarmEnvironment(const AlarmEvent& e) {
    return {
        Variable("PAIRLANE_RULE", e.Rule),
        Variable("PAIRLANE_NAME", e.Name),
        Variable("PAIRLANE_SOCKET", e.Socket),
        Variable("PAIRLANE_PORT1", e.Port1),
        Variable("PAIRLANE_HOST1", e.Host1),
        Variable("PAIRLANE_PORT2", e.Port2),
        Variable("PAIRLANE_HOST2", e.Host2),
        std::string("PAIRLANE_EVENT=") + (e.Start ? "start" : "end"),
        Variable("PAIRLANE_DURATION", e.Seconds),
    };
}

void RunAlarmCommand(const AlarmEvent& event) {
    if (CommandArgv.empty()) return;
    if (!Runner) {
        try {
            platform::CommandRunner::Limits limits;
            limits.TimeLimitMs = LimitMs;
            // Four at once: the system service's tasks are counted (TasksMax), and an outage that raises
            // alarms on many rules must not start a process for each of them at the same moment.
            limits.MaxRunning = 4;
            Runner = std::make_unique<platform::CommandRunner>(limits);
        } catch (const Exception& e) {
            ReLog.AddLine(ErrorColor, Subject(TagOf(event)) + u" не запущена: " + e.Message,
                          TLineTag{static_cast<std::uint32_t>(event.Queue), static_cast<std::uint8_t>(event.Socket),
                                   TLineKind::Error});
            return;
        }
    }
    platform::CommandLine command{CommandArgv, AlarmEnvironment(event)};
    const std::uint32_t slot = event.Socket == 2 ? 1 : 0;
    if (Runner->Submit(event.Queue, slot, TagOf(event), std::move(command)) == platform::CommandRunner::Queued::Dropped)
        ++Dropped;
}

void JournalAlarmCommands() {
    if (Dropped > 0) {
        ReLog.AddLine(ErrorColor, u"Команд тревоги не запущено: " + IntToStr(static_cast<std::int64_t>(Dropped)) +
                                      u" — слишком много ждут своей очереди");
        Dropped = 0;
    }
    if (!Runner) return;
    for (const platform::CommandReport& report : Runner->TakeReports()) {
        bool failed = false;
        MString line = ReportLine(report, failed);
        // The queue is the rule's Id, so the window's filter by rule finds the line with the rule's others.
        ReLog.AddLine(failed ? ErrorColor : AlarmCommandColor, std::move(line),
                      TLineTag{static_cast<std::uint32_t>(report.Queue), static_cast<std::uint8_t>((report.Tag & 2) ? 2 : 1),
                               failed ? TLineKind::Error : TLineKind::Info});
    }
    if (const std::uint64_t lost = Runner->TakeReportsLeftOut(); lost > 0)
        ReLog.AddLine(ErrorColor, u"Команд тревоги завершилось без строки в журнале: " + IntToStr(static_cast<std::int64_t>(lost)));
}

void StopAlarmCommands() { Runner.reset(); }

void SetAlarmCommandLimit(int ms) {
    Runner.reset();
    LimitMs = ms;
}

std::size_t AlarmCommandsPending() { return Runner ? Runner->Pending() : 0; }

namespace {

// An alarm's own lines are of their own kind (a warning for syslog), kept whatever the rule's level.
TLineTag AlarmTag(const RuleData& rule, int side) {
    return TLineTag{rule.Id, static_cast<std::uint8_t>(side + 1), TLineKind::Alarm};
}

MString AlarmSubject(const RuleData& rule, std::int32_t index, int side) {
    return u"Правило " + IntToStr(static_cast<std::int64_t>(index) + 1) + u", сокет " + IntToStr(side + 1) + u" (" +
           (side == 0 ? SocketName(rule.Host1, rule.Port1) : SocketName(rule.Host2, rule.Port2)) + u")";
}

AlarmEvent EventOf(const RuleData& rule, std::int32_t index, int side, bool start, std::int64_t seconds) {
    AlarmEvent e;
    e.Queue = rule.Id;
    e.Rule = index + 1;
    e.Name = rule.Options.Name;
    e.Socket = side + 1;
    e.Port1 = rule.Port1;
    e.Port2 = rule.Port2;
    e.Host1 = rule.Host1;
    e.Host2 = rule.Host2;
    e.Start = start;
    e.Seconds = seconds;
    return e;
}

// Why an alarm ends: data again, or a rule that no longer watches the socket (reason says why).
void EndAlarm(RuleData& rule, std::int32_t index, int side, std::int64_t at, const char16_t* reason) {
    const std::int64_t lasted = std::max<std::int64_t>(0, at - rule.AlarmSince[side]);
    rule.AlarmSince[side] = 0;
    ReLog.AddLine(AlarmEndColor, AlarmSubject(rule, index, side) +
                                     (reason != nullptr ? u": тревога снята — " + MString(reason) + u", длилась "
                                                        : MString(u": данные снова идут, тревога длилась ")) +
                                     DurationText(lasted),
                  AlarmTag(rule, side));
    RunAlarmCommand(EventOf(rule, index, side, false, lasted));
}

}  // namespace

MString SocketName(const MString& host, std::int32_t port) {
    return host.IsEmpty() ? u"Srv " + IntToStr(port) : HostPortText(host, port);
}

MString DurationText(std::int64_t seconds) {
    if (seconds < 60) return IntToStr(std::max<std::int64_t>(0, seconds)) + u" с";
    if (seconds < 3600) {
        MString text = IntToStr(seconds / 60) + u" мин";
        if (seconds % 60 != 0) text += u" " + IntToStr(seconds % 60) + u" с";
        return text;
    }
    MString text = IntToStr(seconds / 3600) + u" ч";
    if ((seconds % 3600) / 60 != 0) text += u" " + IntToStr((seconds % 3600) / 60) + u" мин";
    return text;
}

void CheckAlarms(std::int64_t now) {
    for (std::int32_t i = 0; i < Rules.Count(); ++i) {
        RuleData* rule = Rules.At(i);
        if (rule == nullptr) continue;
        for (int side = 0; side < 2; ++side) {
            const std::int32_t minutes = rule->Options.Sides[side].Alarm;
            if (minutes <= 0 || rule->Options.Disabled || !RuleRunnable(*rule)) {
                if (rule->AlarmSince[side] != 0)
                    EndAlarm(*rule, i, side, now,
                             minutes <= 0 ? u"её время выключено" : rule->Options.Disabled ? u"правило выключено" : u"правило не работает");
                rule->AlarmWatched[side] = 0;
                continue;
            }
            if (rule->AlarmWatched[side] == 0) {
                rule->AlarmWatched[side] = now;
            }
            // The loop stamps the socket whenever its far end sends, whether or not the bytes could go on.
            const std::int64_t heard = rule->HeardSeconds(side);
            if (rule->AlarmSince[side] != 0) {
                // Data that came in the alarm's own second came after the pass that raised it.
                if (heard >= rule->AlarmSince[side]) EndAlarm(*rule, i, side, heard, nullptr);
                continue;
            }
            const std::int64_t quiet = std::max(heard, rule->AlarmWatched[side]);
            if (now - quiet < static_cast<std::int64_t>(minutes) * 60) continue;
            rule->AlarmSince[side] = now;
            ReLog.AddLine(AlarmColor, AlarmStartText(*rule, i, side), AlarmTag(*rule, side));
            RunAlarmCommand(EventOf(*rule, i, side, true, now - quiet));
        }
    }
}

MString AlarmStartText(const RuleData& rule, std::int32_t index, int side) {
    return AlarmSubject(rule, index, side) + u": нет данных " + IntToStr(rule.Options.Sides[side == 0 ? 0 : 1].Alarm) +
           u" мин";
}

std::int32_t AlarmCount() {
    std::int32_t count = 0;
    for (std::int32_t i = 0; i < Rules.Count(); ++i)
        if (const RuleData* rule = Rules.At(i)) count += (rule->AlarmSince[0] != 0) + (rule->AlarmSince[1] != 0);
    return count;
}
