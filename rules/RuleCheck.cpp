// The checks every rule passes wherever it comes from.
#include "RuleCheck.h"

#include <algorithm>

#include "Formats.h"
#include "RuleIni.h"
#include "Rules.h"

namespace {

// Any side other than 0 picks socket 2, so a caller must drop a negative side before asking. The
// reference points into rule and lives no longer than it does.
const MString& HostOf(const RuleRecord& rule, int side) { return side == 0 ? rule.Host1 : rule.Host2; }

std::int32_t PortOf(const RuleRecord& rule, int side) { return side == 0 ? rule.Port1 : rule.Port2; }

// "0x1B": the host's first control character, for the message.
MString ControlCodeText(const MString& host) { return u"0x" + IntToHex(FirstControlCharacter(host.View()), 2); }

}  // namespace

// Here side only satisfies the call to OptionKeyScope; the answer rests on the scope alone. A key
// that OptionKeyScope does not know gives false for both kinds of socket.
bool OptionFits(std::u16string_view key, bool listens) {
    int side = 0;
    OptionScope scope = OptionScope::Rule;
    if (!OptionKeyScope(key, side, scope)) return false;
    switch (scope) {
        case OptionScope::Listening: return listens;
        case OptionScope::Connecting: return !listens;
        case OptionScope::Rule:
        case OptionScope::Both: break;
    }
    return true;
}

// Port goes before host within a socket, and socket 1 is finished first: a bad Host1 together with
// a bad Port2 reports Host1. The digit that ends the key matters, since FaultMessage and FaultText
// find the socket by it.
RuleFault FindSocketFault(const RuleRecord& rule) {
    for (int side = 0; side < 2; ++side) {
        const std::u16string n = side == 0 ? u"1" : u"2";
        if (!PortUsable(PortOf(rule, side))) return RuleFault{RuleFaultKind::Port, u"Port" + n};
        if (!HostUsable(HostOf(rule, side))) return RuleFault{RuleFaultKind::Host, u"Host" + n};
    }
    return {};
}

RuleFault FindRuleFault(const RuleRecord& rule) {
    if (RuleFault fault = FindSocketFault(rule)) return fault;
    for (const std::u16string& key : OptionKeys()) {
        int side = -1;
        OptionScope scope = OptionScope::Rule;
        // An option without a socket of its own leaves side negative and is skipped; HostOf would
        // otherwise take -1 for socket 2.
        if (!OptionKeyScope(key, side, scope) || side < 0) continue;
        // An option whose value text is empty counts as not set, so it cannot be a fault on either
        // kind of socket.
        if (OptionValueText(rule.Options, key).IsEmpty()) continue;
        if (!OptionFits(key, HostOf(rule, side).IsEmpty())) return RuleFault{RuleFaultKind::Option, key};
    }
    return {};
}

RuleFault FindChangeFault(const RuleRecord& before, const RuleRecord& after, const std::vector<std::u16string>& keys) {
    if (RuleFault fault = FindSocketFault(after)) return fault;
    for (const std::u16string& key : OptionKeys()) {
        int side = -1;
        OptionScope scope = OptionScope::Rule;
        if (!OptionKeyScope(key, side, scope) || side < 0) continue;
        if (OptionValueText(after.Options, key).IsEmpty()) continue;
        const bool listens = HostOf(after, side).IsEmpty();
        if (OptionFits(key, listens)) continue;
        // A socket's kind is whether its host is empty. If Host1 goes from empty to "srv", an
        // option for listening sockets still set on socket 1 becomes a fault even when keys does
        // not name it. With the kind unchanged, only an option named in keys is refused.
        const bool kindChanged = HostOf(before, side).IsEmpty() != listens;
        if (kindChanged || std::find(keys.begin(), keys.end(), key) != keys.end())
            return RuleFault{RuleFaultKind::Option, key};
    }
    return {};
}

// The fault carries only a key, so the port or host is read again from rule: pass the same record
// the fault was found in.
std::string FaultMessage(const RuleFault& fault, const RuleRecord& rule) {
    const std::string key = Utf16ToUtf8(fault.Key);
    // The key's last character gives the side: "Host2" gives 1, while "Port1" or an empty key
    // gives 0.
    const int side = fault.Key.empty() || fault.Key.back() != u'2' ? 0 : 1;
    switch (fault.Kind) {
        case RuleFaultKind::None: break;
        case RuleFaultKind::Port:
            return key + ": " + std::to_string(PortOf(rule, side)) + " is not a port (1..65535)";
        case RuleFaultKind::Host:
            return key + ": a host may hold no control character (it holds " +
                   ControlCodeText(HostOf(rule, side)).ToUtf8() + ")";
        case RuleFaultKind::Option:
            return key + " does not apply to socket " + std::to_string(side + 1) + ", which " +
                   (HostOf(rule, side).IsEmpty() ? "listens" : "connects") + "; leave it out (" + key + "=)";
    }
    return {};
}

MString FaultText(const RuleFault& fault, const RuleRecord& rule) {
    const int side = fault.Key.empty() || fault.Key.back() != u'2' ? 0 : 1;
    const MString socket = side == 0 ? MString(u"Сокет 1") : MString(u"Сокет 2");
    switch (fault.Kind) {
        case RuleFaultKind::None: break;
        case RuleFaultKind::Port:
            return socket + u", порт: " + IntToStr(PortOf(rule, side)) + u" — не номер порта (1..65535)";
        case RuleFaultKind::Host:
            return socket + u", адрес сервера: управляющий символ (код " +
                   ControlCodeText(HostOf(rule, side)) + u") в адресе недопустим";
        case RuleFaultKind::Option:
            return socket + u": параметр " + MString(fault.Key) + u" не подходит " +
                   (HostOf(rule, side).IsEmpty() ? MString(u"сокету-серверу") : MString(u"сокету-клиенту"));
    }
    return MString();
}

void DropUnfitOptions(RuleRecord& rule) {
    for (const std::u16string& key : OptionKeys()) {
        int side = -1;
        OptionScope scope = OptionScope::Rule;
        if (!OptionKeyScope(key, side, scope) || side < 0) continue;
        // An empty host means the socket listens. Options that fit are left alone.
        if (OptionFits(key, HostOf(rule, side).IsEmpty())) continue;
        std::string error;
        SetOptionFromText(rule.Options, key, "", error);
        // Kept is a separate store under the same key, so resetting the option's value is not
        // relied on to clear it. The loop walks OptionKeys, not Kept, so erasing here does not
        // disturb it.
        rule.Options.Kept.erase(key);
    }
}
