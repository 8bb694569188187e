// The rule editor's logic: conversion of the fields, socket keys and the replace-or-append step.
#include "RuleEditor.h"

#include "Exception.h"
#include "Formats.h"
#include "RefusedChange.h"
#include "RuleCheck.h"
#include "RuleIni.h"
#include "Rules.h"

std::int32_t PortFromText(const MString& text) {
    std::int32_t port = StrToInt(text);
    // Both ends are inclusive: 1 and 65535 pass, 0 and 65536 raise with the text as it was typed.
    if (port < 1 || port > MaxPort)
        throw Exception(u"'" + text + u"' is not a valid port (1.." + IntToStr(MaxPort) + u")");
    return port;
}

EditorRule BuildEditorRule(const MString& port1Text, const MString& port2Text, const MString& host1Text,
                           const MString& host2Text, TColor color, int logTypeIndex) {
    EditorRule rule;
    rule.Port1 = PortFromText(port1Text);
    rule.Port2 = PortFromText(port2Text);
    // Hosts are later compared exactly, so stray blanks would make the same server look like
    // another socket. A field of blanks alone becomes the empty host, a listening socket.
    rule.Host1 = Trim(host1Text);
    rule.Host2 = Trim(host2Text);
    rule.Color = color;
    // Only index 1 means hex; 0 and -1 (nothing selected) both give false.
    rule.AsHex = logTypeIndex == 1;
    return rule;
}

// All four pairings are tried, because socket 1 of one rule may be socket 2 of the other: a rule
// listening on 502 as socket 1 matches an editor's rule listening on 502 as socket 2.
bool SharesSocket(const RuleData& rule, const EditorRule& editor) {
    const SocketKey ruleKey1(rule.Host1, rule.Port1);
    const SocketKey ruleKey2(rule.Host2, rule.Port2);
    const SocketKey editorKey1(editor.Host1, editor.Port1);
    const SocketKey editorKey2(editor.Host2, editor.Port2);
    return ruleKey1 == editorKey1 || ruleKey1 == editorKey2 || ruleKey2 == editorKey1 || ruleKey2 == editorKey2;
}

// The lowest index wins; further rules that share a socket are not reported.
std::int32_t FindSharingRule(const EditorRule& editor) {
    for (std::int32_t i = 0; i < Rules.Count(); ++i) {
        RuleData* rule = Rules.At(i);
        if (rule && SharesSocket(*rule, editor)) return i;
    }
    return -1;
}

AppliedRule ApplyEditorRule(const EditorRule& editor) {
    // This check comes before Rules is touched, so a faulty rule leaves everything as it was.
    if (const RuleFault fault = FindRuleFault(editor)) throw Exception(FaultText(fault, editor));
    AppliedRule applied;
    applied.Index = FindSharingRule(editor);
    if (applied.Index >= 0) {
        // No null check is needed: FindSharingRule returns only indexes whose rule was not null.
        RuleData* rule = Rules.At(applied.Index);
        if (rule->Record() == editor) {
            applied.Outcome = ApplyOutcome::Unchanged;
            return applied;
        }
        // Fields the running pair reads change on its loop; other sockets mean another pair, built anew
        // once the old one is gone.
        if (rule->Change(editor)) {
            applied.Outcome = ApplyOutcome::Changed;
            return applied;
        }
        applied.Outcome = ApplyOutcome::Replaced;
        // Each counter is reset on its own and orders no other data, so relaxed stores are enough.
        rule->RxBytes1.store(0, std::memory_order_relaxed);
        rule->RxBytes2.store(0, std::memory_order_relaxed);
        return applied;
    }
    // The settings file keeps no more rules than this: one more would run until the next start.
    if (Rules.Count() >= MaxStoredRules)
        throw RefusedChange("too-many-rules",
                            "there are " + std::to_string(MaxStoredRules) +
                                " rules already, the most App.ini keeps; nothing was added",
                            u"Правил уже " + IntToStr(MaxStoredRules) +
                                u" — больше App.ini не хранит; правило не добавлено");
    RuleData* rule = Rules.Add();
    if (!rule) throw Exception("Not enough memory for a new rule");
    // The index is taken after Add, when the new rule is the last one.
    applied.Index = Rules.Count() - 1;
    applied.Outcome = ApplyOutcome::Added;
    rule->Assign(editor);
    return applied;
}
