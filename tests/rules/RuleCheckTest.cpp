// The checks every rule passes at every door, and the keys by which a rule's fields are set and shown.
#include "RuleCheck.h"

#include <gtest/gtest.h>

#include <functional>

#include "RuleIni.h"

namespace {

// Socket 1 listens on 5001, socket 2 connects to plc:502.
RuleRecord ListenConnect() {
    // Host1 stays empty from the default record, and an empty host is what makes a socket listen.
    // Host2 is filled, so socket 2 connects. The option cases below lean on this split:
    // ConnectTimeout fits socket 2 here, while ReplaceClient, Bind, Allow and KeepPeer fit socket
    // 1.
    RuleRecord r;
    r.Port1 = 5001;
    r.Port2 = 502;
    r.Host2 = u"plc";
    return r;
}

// A refused value is a fatal failure, but the ASSERT returns from this helper alone; the calling
// test goes on with the field unset. The function has to return void for ASSERT_TRUE to compile.
void Set(RuleRecord& r, const char16_t* key, const char* text) {
    std::string error;
    ASSERT_TRUE(SetRuleField(r, key, text, error)) << error;
}

}  // namespace

// Each row damages a fresh listen-and-connect rule in one way and compares the kind and key of the
// fault that FindRuleFault reports first. When two fields are bad, socket order decides: with
// Port2=0 and a tab in Host1, the answer is Host1.
TEST(RuleCheckTest, EveryFaultIsNamedByItsKey) {
    struct Case {
        const char* Name;
        // Gets its own copy of the base rule, so a row states just what differs from it. Rows that
        // use Set go through the same parser as the control texts; rows that assign a field
        // directly can hold values whatever that parser thinks of them.
        std::function<void(RuleRecord&)> Change;
        RuleFaultKind Kind;
        const char16_t* Key;
        const char* Message;  // as the control socket says it; empty: not checked
    };
    const Case cases[] = {
        {"a plain rule", [](RuleRecord&) {}, RuleFaultKind::None, u"", ""},
        {"the lowest and highest ports", [](RuleRecord& r) { r.Port1 = 1, r.Port2 = 65535; }, RuleFaultKind::None, u"", ""},
        {"port 0", [](RuleRecord& r) { r.Port1 = 0; }, RuleFaultKind::Port, u"Port1", "Port1: 0 is not a port (1..65535)"},
        {"port 65536", [](RuleRecord& r) { r.Port2 = 65536; }, RuleFaultKind::Port, u"Port2",
         "Port2: 65536 is not a port (1..65535)"},
        {"a negative port", [](RuleRecord& r) { r.Port1 = -1; }, RuleFaultKind::Port, u"Port1", ""},
        {"CR LF in a host", [](RuleRecord& r) { r.Host2 = u"plc\r\n[Common]\r\nCount=0"; }, RuleFaultKind::Host, u"Host2",
         "Host2: a host may hold no control character (it holds 0x0D)"},
        {"LF in a host", [](RuleRecord& r) { r.Host2 = u"plc\nx"; }, RuleFaultKind::Host, u"Host2", ""},
        {"ESC in a host", [](RuleRecord& r) { r.Host1 = u"a\x1b[31mb"; }, RuleFaultKind::Host, u"Host1",
         "Host1: a host may hold no control character (it holds 0x1B)"},
        {"NUL in a host", [](RuleRecord& r) { r.Host2 = MString(std::u16string_view(u"pl\0c", 4)); }, RuleFaultKind::Host, u"Host2", ""},
        {"DEL in a host", [](RuleRecord& r) { r.Host2 = u"pl\x7f" u"c"; }, RuleFaultKind::Host, u"Host2", ""},
        {"a C1 control in a host", [](RuleRecord& r) { r.Host2 = u"pl\u009bc"; }, RuleFaultKind::Host, u"Host2", ""},
        {"a host in another script", [](RuleRecord& r) { r.Host2 = u"контроллер.invalid"; }, RuleFaultKind::None, u"", ""},
        {"ReplaceClient2 on a connecting socket", [](RuleRecord& r) { Set(r, u"ReplaceClient2", "1"); },
         RuleFaultKind::Option, u"ReplaceClient2",
         "ReplaceClient2 does not apply to socket 2, which connects; leave it out (ReplaceClient2=)"},
        {"ConnectTimeout1 on a listening socket", [](RuleRecord& r) { Set(r, u"ConnectTimeout1", "5"); },
         RuleFaultKind::Option, u"ConnectTimeout1",
         "ConnectTimeout1 does not apply to socket 1, which listens; leave it out (ConnectTimeout1=)"},
        {"Bind2 on a connecting socket", [](RuleRecord& r) { Set(r, u"Bind2", "127.0.0.1"); }, RuleFaultKind::Option,
         u"Bind2", ""},
        {"Allow2 on a connecting socket", [](RuleRecord& r) { Set(r, u"Allow2", "10.0.0.0/8"); }, RuleFaultKind::Option,
         u"Allow2", ""},
        {"KeepPeer2 on a connecting socket", [](RuleRecord& r) { Set(r, u"KeepPeer2", "1"); }, RuleFaultKind::Option,
         u"KeepPeer2", ""},
        {"what fits either kind", [](RuleRecord& r) {
             // One text serves five keys because 30 lies within the bounds of KeepAlive, Alarm and
             // HalfClose alike. None of these depends on whether the socket listens or connects,
             // unlike the three options set after the loop.
             for (const char16_t* key : {u"KeepAlive1", u"KeepAlive2", u"Alarm1", u"Alarm2", u"HalfClose"}) Set(r, key, "30");
             Set(r, u"ConnectTimeout2", "5");
             Set(r, u"ReplaceClient1", "1");
             Set(r, u"Allow1", "10.0.0.0/8");
             Set(r, u"Name", "насос 3");
         }, RuleFaultKind::None, u"", ""},
        {"an unreadable value kept from a file does not count",
         [](RuleRecord& r) { r.Options.Kept[u"ConnectTimeout1"] = u"abc"; }, RuleFaultKind::None, u"", ""},
        {"socket 1 comes before socket 2", [](RuleRecord& r) { r.Port2 = 0, r.Host1 = u"a\tb"; }, RuleFaultKind::Host,
         u"Host1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RuleRecord r = ListenConnect();
        c.Change(r);
        const RuleFault fault = FindRuleFault(r);
        EXPECT_EQ(fault.Kind, c.Kind);
        EXPECT_EQ(fault.Key, c.Key);
        // An empty Message skips the wording check alone; kind and key have been compared by then.
        if (c.Message[0] != 0) {
            EXPECT_EQ(FaultMessage(fault, r), c.Message);
        }
        // A fault converts to true when there is something to report, so the plain rows skip this
        // and each faulty row must also have a text for the window.
        if (fault) {
            EXPECT_FALSE(FaultText(fault, r).IsEmpty());
        }
        // Only what a socket is stops a rule loaded from a file.
        EXPECT_EQ(static_cast<bool>(FindSocketFault(r)), c.Kind == RuleFaultKind::Port || c.Kind == RuleFaultKind::Host);
    }
}

// FaultText needs the record beside the fault, since the wording depends on the rule: it shows the
// code of the offending character (0x1B), calls Host2 a server address and names socket 1 a server
// socket.
TEST(RuleCheckTest, TheWindowsTextsNameTheSocketAndTheField) {
    RuleRecord r = ListenConnect();
    r.Host2 = u"p\x1blc";
    EXPECT_EQ(FaultText(FindRuleFault(r), r).ToUtf8(),
              "Сокет 2, адрес сервера: управляющий символ (код 0x1B) в адресе недопустим");
    r = ListenConnect();
    Set(r, u"ConnectTimeout1", "5");
    EXPECT_EQ(FaultText(FindRuleFault(r), r).ToUtf8(), "Сокет 1: параметр ConnectTimeout1 не подходит сокету-серверу");
}

// Socket 1 listens and socket 2 connects, so ReplaceClient2, Bind2 and ConnectTimeout1 must go,
// while ConnectTimeout2, KeepAlive2 and Allow1 must stay. ConnectTimeout is set on both sides to
// show that the decision is made per socket and not per option name.
TEST(RuleCheckTest, DroppingUnfitOptionsKeepsThoseThatFit) {
    RuleRecord r = ListenConnect();
    Set(r, u"ReplaceClient2", "1");
    Set(r, u"Bind2", "127.0.0.1");
    Set(r, u"ConnectTimeout1", "5");
    Set(r, u"ConnectTimeout2", "7");
    Set(r, u"KeepAlive2", "30");
    Set(r, u"Allow1", "10.0.0.0/8");
    // Written straight into Kept because SetRuleField would refuse "yes" for KeepPeer2. This is
    // the state a rule has after loading an unreadable value from the file.
    r.Options.Kept[u"KeepPeer2"] = u"yes";
    DropUnfitOptions(r);
    EXPECT_FALSE(FindRuleFault(r));
    // Sides is indexed from zero: Sides[0] is socket 1 and Sides[1] is socket 2.
    EXPECT_FALSE(r.Options.Sides[1].ReplaceClient);
    EXPECT_TRUE(r.Options.Sides[1].Bind.IsEmpty());
    EXPECT_EQ(r.Options.Sides[0].ConnectTimeout, 0);
    EXPECT_EQ(r.Options.Sides[1].ConnectTimeout, 7);
    EXPECT_EQ(r.Options.Sides[1].KeepAlive, 30);
    EXPECT_EQ(r.Options.Sides[0].Allow.ToUtf8(), "10.0.0.0/8");
    EXPECT_TRUE(r.Options.Kept.empty()) << "nor is a value kept from the file for a key that does not fit";
}

// FindChangeFault sees the record before, the record after and the keys that were set. An unfit
// option that was there already is tolerated until its own key is set again or its socket changes
// kind, so an unrelated edit to a loaded rule is not refused.
TEST(RuleCheckTest, AChangeAnswersForWhatItSetsAndForSocketsItTurnsOver) {
    RuleRecord fromFile = ListenConnect();
    Set(fromFile, u"ConnectTimeout1", "5");  // ignored where it stands
    struct Case {
        const char* Name;
        // Applied in order to one copy. Emptying Host2 and then setting ConnectTimeout2 to 3
        // leaves a listening socket 2 with a client option, so the fault is ConnectTimeout2; the
        // old ConnectTimeout1 is not blamed, as socket 1 kept its kind.
        std::vector<std::pair<const char16_t*, const char*>> Set;
        const char16_t* Fault;  // empty: none
    };
    const Case cases[] = {
        {"a colour beside what the file holds", {{u"Color", "255"}}, u""},
        {"the unfit option set again", {{u"ConnectTimeout1", "6"}}, u"ConnectTimeout1"},
        {"the unfit option cleared", {{u"ConnectTimeout1", ""}}, u""},
        {"socket 1 turned into a client: the time limit fits now", {{u"Host1", "plc2"}}, u""},
        {"socket 2 turned into a listener under its client options", {{u"Host2", ""}, {u"ConnectTimeout2", "3"}},
         u"ConnectTimeout2"},
        {"ReplaceClient2 set on the connecting socket", {{u"ReplaceClient2", "1"}}, u"ReplaceClient2"},
        {"a host with a control character", {{u"Host2", "p\x1b" "c"}}, u"Host2"},
        {"port 0", {{u"Port1", "0"}}, u"Port1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RuleRecord after = fromFile;
        // Collected beside the changes because the check must tell a key set to a value from one
        // that merely holds it.
        std::vector<std::u16string> keys;
        for (const auto& [key, text] : c.Set) {
            Set(after, key, text);
            keys.emplace_back(key);
        }
        EXPECT_EQ(FindChangeFault(fromFile, after, keys).Key, c.Fault);
    }
}

// Texts are normalised on the way through: 0x1389 is 4096 + 768 + 128 + 9 = 5001 and is shown in
// decimal, and blanks around a host or name are cut. For Color, 16711680 passes, while 16777216 (2
// to the power 24) is the first value refused.
TEST(RuleIniKeysTest, FieldsAndOptionsAreSetAndShownByTheirAppIniKeys) {
    struct Case {
        const char* Name;
        const char* Key;   // as given
        const char* Text;
        const char* Shown;  // what RuleFieldText gives afterwards; null: refused
    };
    const Case cases[] = {
        {"a port", "Port1", "5011", "5011"},
        {"a port in hexadecimal, as the file may hold it", "port2", "0x1389", "5001"},
        {"a port that is not a number", "Port1", "50a1", nullptr},
        {"a host, trimmed", "HOST2", "  10.0.0.9 ", "10.0.0.9"},
        {"a colour", "Color", "16711680", "16711680"},
        {"a colour past 24 bits", "Color", "16777216", nullptr},
        {"presentation", "AsHex", "1", "1"},
        {"presentation that is not 0 or 1", "AsHex", "2", nullptr},
        {"an option", "keepalive1", "30", "30"},
        {"an option back at its default", "KeepAlive1", "", ""},
        {"an option's bad value", "KeepAlive1", "forever", nullptr},
        {"a name", "name", " насос 3 ", "насос 3"},
        {"a name with a control character", "Name", "a\x1b" "b", nullptr},
        {"disabled", "Disabled", "1", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Resolves a key given in any case to the spelling the setters use, so "HOST2" and "port2"
        // both work. An unknown key gives an empty string.
        const std::u16string key = FindRuleKey(Utf8ToUtf16(c.Key));
        ASSERT_FALSE(key.empty());
        RuleRecord r = ListenConnect();
        // A value other than the default makes two rows meaningful: clearing KeepAlive1 has
        // something to clear, and a refused "forever" would show if it reset the 10.
        r.Options.Sides[0].KeepAlive = 10;
        const RuleRecord before = r;
        std::string error;
        const bool ok = SetRuleField(r, key, c.Text, error);
        ASSERT_EQ(ok, c.Shown != nullptr) << error;
        if (ok) {
            EXPECT_EQ(RuleFieldText(r, key).ToUtf8(), c.Shown);
        } else {
            EXPECT_FALSE(error.empty());
            EXPECT_TRUE(r == before) << "a refused value changes nothing";
        }
    }
    // The socket number is part of the key, so the bare option name is unknown, and so is a number
    // other than 1 or 2.
    EXPECT_TRUE(FindRuleKey(u"Keepalive").empty());
    EXPECT_TRUE(FindRuleKey(u"Port3").empty());
    // The six are Port1, Port2, Host1, Host2, Color and AsHex; the option keys make up the rest. A
    // new key of either sort must keep this sum true.
    EXPECT_EQ(RuleKeys().size(), 6 + OptionKeys().size());
    EXPECT_EQ(RuleKeys().front(), u"Port1");
}

// The second argument of OptionFits is true for a listening socket and false for a connecting one.
// HalfClose and Name belong to the whole rule and so fit both, while Port1 fits neither because it
// is a field and not an option.
TEST(RuleIniKeysTest, OptionsKnowTheKindOfSocketTheyApplyTo) {
    const struct {
        const char16_t* Key;
        bool Listening, Connecting;
    } cases[] = {
        {u"ReplaceClient1", true, false}, {u"Bind2", true, false},   {u"Allow1", true, false},
        {u"KeepPeer2", true, false},      {u"ConnectTimeout1", false, true}, {u"KeepAlive2", true, true},
        {u"Alarm1", true, true},          {u"HalfClose", true, true}, {u"Name", true, true},
        {u"Port1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.Key));
        EXPECT_EQ(OptionFits(c.Key, true), c.Listening);
        EXPECT_EQ(OptionFits(c.Key, false), c.Connecting);
    }
}
