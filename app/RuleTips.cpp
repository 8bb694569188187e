// The rule grid's tooltips.
#include "RuleTips.h"

#include <algorithm>

#include "Clock.h"
#include "ErrorTexts.h"
#include "Formats.h"
#include "Rules.h"

namespace {

MString SecondsUntil(std::uint32_t when, std::uint32_t now) {
    // time32 values wrap like the clock they come from; a time already passed counts as now.
    const auto left = static_cast<std::int32_t>(when - now);
    // The signed difference survives the wrap: when 5 and now 4294967290 leave 11 seconds, while
    // when 100 and now 130 give -30, shown as 0.
    return IntToStr(left > 0 ? left : 0) + u" с";
}

// How long ago a time was, in its largest whole unit: "12 с", "3 мин", "5 ч", "2 дн".
MString Ago(std::int64_t when, std::uint32_t now) {
    const std::int64_t passed = std::max<std::int64_t>(0, std::int64_t{now} - when);
    if (passed < 60) return IntToStr(passed) + u" с";
    if (passed < 3600) return IntToStr(passed / 60) + u" мин";
    if (passed < 86400) return IntToStr(passed / 3600) + u" ч";
    return IntToStr(passed / 86400) + u" дн";
}

// When data last came from the far end and went out to it; shown while connected, or once known.
MString TrafficText(const SideStatus& status, std::uint32_t now) {
    if (!status.Connected() && status.Heard == 0 && status.Sent == 0) return MString();
    MString text = MString(u"\nДанные: ");
    text += status.Heard == 0 ? MString(u"не получены") : u"получены " + Ago(status.Heard, now) + u" назад";
    text += status.Sent == 0 ? MString(u", не отправлены") : u", отправлены " + Ago(status.Sent, now) + u" назад";
    return text;
}

MString StateText(const SideStatus& status, std::uint32_t now, std::int32_t alarmMinutes) {
    switch (status.State) {
        case SideState::Inactive: return MString(u"Не активен");
        case SideState::Listening: {
            // The relay names a listening socket "port N"; the tooltip says it in Russian.
            const std::u16string& target = status.Target.Str();
            if (target.rfind(u"port ", 0) == 0) return u"Ждёт клиента на порту " + MString(target.substr(5).c_str());
            return status.Target.IsEmpty() ? MString(u"Ждёт клиента") : u"Ждёт клиента: " + status.Target;
        }
        case SideState::Connected: return u"Соединён с " + status.Peer;
        case SideState::Silent: {
            MString text = u"Молчит: соединён с " + status.Peer;
            if (status.QuietSince() != 0) text += u", данных нет уже " + Ago(status.QuietSince(), now);
            if (alarmMinutes > 0) text += u" (время тревоги " + IntToStr(alarmMinutes) + u" мин)";
            return text;
        }
        case SideState::Connecting: return u"Подключается к " + status.Target;
        case SideState::Waiting:
            return u"Ждёт следующей попытки подключения к " + status.Target + u": через " +
                   SecondsUntil(status.NextAttempt, now);
        case SideState::Failing: {
            MString text = MString(u"Ошибка");
            if (!status.Target.IsEmpty()) text += u" (" + status.Target + u")";
            text += u": " + MString::FromUtf8(control::RussianErrorText(status.LastError.ToUtf8())) +
                    u"\nСледующая попытка ";
            text += status.NextAttempt == 0 ? MString(u"при следующей проверке")
                                            : u"через " + SecondsUntil(status.NextAttempt, now);
            return text;
        }
    }
    return MString();
}

}  // namespace

MString SideStatusText(const SideStatus& status, bool runnable, std::uint32_t now, std::int32_t alarmMinutes) {
    if (!runnable) return MString(u"Не работает: порт вне диапазона 1..65535");
    MString text = StateText(status, now, alarmMinutes) + TrafficText(status, now);
    if (status.Refused > 0)
        text += u"\nОтклонено: " + IntToStr(static_cast<std::int64_t>(status.Refused)) + u" (порт был занят клиентом)";
    return text;
}

MString SideToolTip(const RuleData& rule, int side, std::uint32_t now) {
    // A disabled rule ends its alarms: its state is all there is to say.
    if (rule.Options.Disabled) return MString(u"Правило отключено: ничего не запускает");
    // A rule whose ports can be used but not a host: the host is what keeps it from running.
    if (PortUsable(rule.Port1) && PortUsable(rule.Port2) && !RuleRunnable(rule))
        return MString(u"Не работает: управляющий символ в адресе сервера");
    const MString state =
        SideStatusText(rule.Side(side), RuleRunnable(rule), now, rule.Options.Sides[side == 0 ? 0 : 1].Alarm);
    const MString alarm = AlarmTipText(rule, side);
    return alarm.IsEmpty() ? state : alarm + u"\n" + state;
}

MString AlarmTipText(const RuleData& rule, int side) {
    const int s = side == 0 ? 0 : 1;
    if (rule.AlarmSince[s] == 0) return MString();
    MString text = u"Тревога с " + DateTimeToStr(UnixToDateTime(static_cast<double>(rule.AlarmSince[s])));
    if (rule.Options.Sides[s].Alarm > 0) text += u": нет данных дольше " + IntToStr(rule.Options.Sides[s].Alarm) + u" мин";
    return text;
}

MString NameToolTip(const RuleData& rule) {
    if (rule.Options.Name.IsEmpty()) return MString();
    return u"Правило «" + rule.Options.Name + u"»";
}

// Takes a copy of each side's status first, so a socket's connections and failures come from the
// same reading.
MString CountsToolTip(const RuleData& rule) {
    const SideStatus one = rule.Side(0);
    const SideStatus two = rule.Side(1);
    return u"Подключений: сокет 1 — " + IntToStr(static_cast<std::int64_t>(one.Connections)) + u", сокет 2 — " +
           IntToStr(static_cast<std::int64_t>(two.Connections)) + u"\nОшибок: сокет 1 — " +
           IntToStr(static_cast<std::int64_t>(one.Failures)) + u", сокет 2 — " +
           IntToStr(static_cast<std::int64_t>(two.Failures));
}

MString StaleText(std::int64_t since) {
    if (since <= 0) return MString(u"Значения устарели: связи нет");
    return u"Значения устарели: связи нет с " + DateTimeToStr(UnixToDateTime(static_cast<double>(since)));
}
