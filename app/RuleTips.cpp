// The rule grid's tooltips.
#include "RuleTips.h"

#include "Clock.h"
#include "ErrorTexts.h"
#include "Formats.h"
#include "Rules.h"

namespace {

MString SecondsUntil(std::uint32_t when, std::uint32_t now) {
    // time32 values wrap like the clock they come from; a time already passed counts as now.
    const auto left = static_cast<std::int32_t>(when - now);
    return IntToStr(left > 0 ? left : 0) + u" с";
}

}  // namespace

MString SideStatusText(const SideStatus& status, bool runnable, std::uint32_t now) {
    if (!runnable) return MString(u"Не работает: порт вне диапазона 1..65535");
    switch (status.State) {
        case SideState::Inactive: return MString(u"Не активен");
        case SideState::Listening: {
            // The relay names a listening socket "port N"; the tooltip says it in Russian.
            const std::u16string& target = status.Target.Str();
            if (target.rfind(u"port ", 0) == 0) return u"Ждёт клиента на порту " + MString(target.substr(5).c_str());
            return status.Target.IsEmpty() ? MString(u"Ждёт клиента") : u"Ждёт клиента: " + status.Target;
        }
        case SideState::Connected: return u"Соединён с " + status.Peer;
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

MString SideToolTip(const RuleData& rule, int side, std::uint32_t now) {
    const MString state = SideStatusText(rule.Side(side), RuleRunnable(rule), now);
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
