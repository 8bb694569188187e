// The checks every rule passes wherever it comes from (the editor, the control socket, the settings file):
// ports a socket can use, hosts without control characters, options that fit their socket's kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "MString.h"
#include "RuleRecord.h"

/// What is wrong with a rule.
enum class RuleFaultKind : std::uint8_t {
    None,
    Port,    // a port outside 1..65535
    Host,    // a host that holds a control character
    Option,  // an option set on a socket of the kind it does not apply to
};

/// The first fault of a rule, by the App.ini key at fault ("Port1", "Host2", "ConnectTimeout1").
struct RuleFault {
    RuleFaultKind Kind = RuleFaultKind::None;
    std::u16string Key;
    explicit operator bool() const { return Kind != RuleFaultKind::None; }
};

/// Whether the option of key applies to a socket that listens (listens) or connects; options of the whole
/// rule apply to either, and a text that is not an option key to neither.
bool OptionFits(std::u16string_view key, bool listens);

/// The first fault of a rule, socket 1 before socket 2: its port, its host, then the options set on it
/// that do not fit its kind (ReplaceClient, Bind, Allow and KeepPeer on a connecting socket,
/// ConnectTimeout on a listening one). Values kept as a file wrote them do not count: they are ignored.
RuleFault FindRuleFault(const RuleRecord& rule);
/// The faults a rule loaded from a file cannot run with: its ports and hosts (options that do not fit are
/// only ignored there).
RuleFault FindSocketFault(const RuleRecord& rule);

/// The faults a change of a rule brings in (a change through the control socket's "set"): its ports and
/// hosts, and the options that do not fit their socket's kind among those set (keys) or on a socket whose
/// kind changes. Options a file set on a socket of the other kind stay as they were, ignored.
RuleFault FindChangeFault(const RuleRecord& before, const RuleRecord& after, const std::vector<std::u16string>& keys);

/// A fault in English, as the control socket answers it: "Port1: 0 is not a port (1..65535)".
std::string FaultMessage(const RuleFault& fault, const RuleRecord& rule);
/// The same in Russian, for the window: "Сокет 1, порт: 0 — не номер порта (1..65535)".
MString FaultText(const RuleFault& fault, const RuleRecord& rule);

/// Sets the options that do not fit their socket's kind back to their defaults: the editor's dialog keeps
/// them, greyed, for a socket switched to the other kind, and they are not stored.
void DropUnfitOptions(RuleRecord& rule);
