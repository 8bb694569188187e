// The rule editor's logic below the widgets: reading the editor's fields into a rule and applying it.
#pragma once

#include <cstdint>

#include "MString.h"
#include "RuleData.h"
#include "RuleRecord.h"
#include "SysTypes.h"

/// The rule the editor's controls describe (hosts trimmed). Its options are applied with it: a rule with
/// other options is replaced like any change.
using EditorRule = RuleRecord;

/// Highest port number a socket can use.
constexpr std::int32_t MaxPort = 65535;

/// Converts a port field's text. Raises Exception "'%s' is not a valid integer value" for a text that is
/// not a whole number (the empty text included) and "'%s' is not a valid port (1..65535)" outside the range.
std::int32_t PortFromText(const MString& text);

/// Builds the editor's rule from the controls' contents; logTypeIndex is the presentation's selected
/// index (-1 when nothing is selected). Raises as PortFromText, port 1 first; nothing is changed then.
EditorRule BuildEditorRule(const MString& port1Text, const MString& port2Text, const MString& host1Text,
                           const MString& host2Text, TColor color, int logTypeIndex);

/// What identifies a socket when rules are compared: its host text and its port, two values compared each
/// on its own (host "127.0.0.1" with port 1502 is not host "127.0.0.11" with port 502). A listening socket
/// has the empty host.
struct SocketKey {
    SocketKey(const MString& host, std::int32_t port) : Host(host), Port(port) {}
    MString Host;
    std::int32_t Port;
    friend bool operator==(const SocketKey&, const SocketKey&) = default;
};

/// True when a socket key of the rule equals a socket key of the editor's rule (hosts exact and
/// case-sensitive, ports as numbers).
bool SharesSocket(const RuleData& rule, const EditorRule& editor);

/// Index of the first rule in Rules that shares a socket with the editor's rule; -1 when none does.
std::int32_t FindSharingRule(const EditorRule& editor);

/// What applying the editor's rule did.
enum class ApplyOutcome : std::uint8_t {
    Added,      // no rule shared a socket: the rule was appended
    Replaced,   // the rule sharing a socket has other sockets now: its pair is rebuilt, its counters zeroed
    Changed,    // the same sockets with other values: the running pair took them, its connections and
                // counters stay
    Unchanged,  // the rule was already so: nothing changed
};

/// Where the editor's rule went and what that did.
struct AppliedRule {
    std::int32_t Index = -1;
    ApplyOutcome Outcome = ApplyOutcome::Added;
};

/// Applies the editor's rule to the first rule that shares a socket, or appends it. A rule whose sockets
/// (kind, host, port, bind address) stay as they were takes the rest where it runs, without dropping its
/// connections; one whose sockets change is replaced: its pair released, its counters zeroed. Raises
/// Exception for a rule with a fault (FindRuleFault), RefusedChange "too-many-rules" when a new rule would
/// pass MaxStoredRules (nothing changes then in either case), Exception when no rule can be added. Main
/// thread only.
AppliedRule ApplyEditorRule(const EditorRule& editor);
