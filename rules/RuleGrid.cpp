// The rule grid's texts.
#include "RuleGrid.h"

#include "Formats.h"

// Supplies the rule grid's texts by column number; the cases here and in RuleCellText must keep
// the same order, or values appear under the wrong header.
MString GridHeaderText(int column) {
    switch (column) {
        case 0: return MString(u"Сокет 1");
        case 1: return MString(u"Сокет 2");
        case 2: return MString(u"Байт RX сокет 1");
        case 3: return MString(u"Байт RX сокет 2");
        case 4: return MString(u"Была активность");
        default: return MString();
    }
}

MString SocketCellText(const MString& host, std::int32_t port) {
    if (host.IsEmpty()) return u"Srv port " + IntToStr(port);
    return HostPortText(host, port);
}

MString RuleCellText(const RuleData& rule, int column) {
    switch (column) {
        case 0: return SocketCellText(rule.Host1, rule.Port1);
        case 1: return SocketCellText(rule.Host2, rule.Port2);
        // The counters wrap at 2^32 and are shown as the unsigned numbers they are.
        case 2: return IntToStr(static_cast<std::int64_t>(rule.RxBytes1.load(std::memory_order_relaxed)));
        case 3: return IntToStr(static_cast<std::int64_t>(rule.RxBytes2.load(std::memory_order_relaxed)));
        // The relay may change the stamp meanwhile; the atomic load still gives one whole value.
        case 4: return TimeToStr(rule.LastActivity.load(std::memory_order_relaxed));
        default: return MString();
    }
}
