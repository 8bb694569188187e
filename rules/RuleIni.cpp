// How a rule is stored in App.ini.
#include "RuleIni.h"

#include <algorithm>
#include <iterator>

#include "Formats.h"

// Maps rules to ini sections and back: the count sits in section Common, and the rule with index 0
// in section Rule0. The plain fields are read and written directly, while the options go through
// the Keys table, which ties each key name to a kind and a side. SetOptionFromText and
// OptionValueText are the two directions of that conversion, with empty text standing for an
// option that is off. Option text that cannot be converted is held in Kept, so that saving does
// not lose it.
MString RuleSection(std::int32_t index) { return MString(u"Rule") + MString(std::int64_t{index}); }

std::int32_t ReadRuleCount(const TMemIniFile& ini) { return ini.ReadInteger(u"Common", u"Count", 0); }

void WriteRuleCount(TMemIniFile& ini, std::int32_t count) { ini.WriteInteger(u"Common", u"Count", count); }

MString ReadAlarmCommand(const TMemIniFile& ini) { return ini.ReadString(u"Common", u"AlarmCommand", MString()); }

RuleRecord ReadRuleRecord(const TMemIniFile& ini, std::int32_t index) {
    const MString s = RuleSection(index);
    RuleRecord r;
    // The defaults apply to a key that is absent, so an empty section reads as two listening
    // sockets, 5001 and 5002, since both hosts are empty too.
    r.Port1 = ini.ReadInteger(s, u"Port1", 5001);
    r.Port2 = ini.ReadInteger(s, u"Port2", 5002);
    r.Host1 = ini.ReadString(s, u"Host1", MString());
    r.Host2 = ini.ReadString(s, u"Host2", MString());
    r.Color = static_cast<TColor>(ini.ReadInteger(s, u"Color", 0));
    r.AsHex = ini.ReadBool(s, u"AsHex", false);
    r.Options = ReadRuleOptions(ini, s);
    return r;
}

void WriteRuleRecord(TMemIniFile& ini, std::int32_t index, const RuleRecord& rule) {
    const MString s = RuleSection(index);
    ini.WriteInteger(s, u"Port1", rule.Port1);
    ini.WriteInteger(s, u"Port2", rule.Port2);
    ini.WriteString(s, u"Host1", rule.Host1);
    ini.WriteString(s, u"Host2", rule.Host2);
    // The colour is kept as the signed reading of its 32 bits.
    ini.WriteInteger(s, u"Color", static_cast<std::int32_t>(rule.Color));
    ini.WriteBool(s, u"AsHex", rule.AsHex);
    WriteRuleOptions(ini, s, rule.Options);
}

namespace {

enum class OptionKind { Replace, KeepAlive, ConnectTimeout, Bind, Allow, HalfClose, KeepPeer, Alarm, Log, Text, Name, Disabled };

struct OptionKey {
    const char16_t* Name;
    OptionKind Kind;
    // Used as the index into RuleOptions::Sides, so an entry with -1 must be handled before that
    // array is touched.
    int Side;  // 0 or 1; -1 for an option of the whole rule
};

constexpr OptionKey Keys[] = {
    {u"ReplaceClient1", OptionKind::Replace, 0},         {u"KeepAlive1", OptionKind::KeepAlive, 0},
    {u"ConnectTimeout1", OptionKind::ConnectTimeout, 0}, {u"Bind1", OptionKind::Bind, 0},
    {u"Allow1", OptionKind::Allow, 0},                   {u"ReplaceClient2", OptionKind::Replace, 1},
    {u"KeepAlive2", OptionKind::KeepAlive, 1},           {u"ConnectTimeout2", OptionKind::ConnectTimeout, 1},
    {u"Bind2", OptionKind::Bind, 1},                     {u"Allow2", OptionKind::Allow, 1},
    {u"HalfClose", OptionKind::HalfClose, -1},           {u"KeepPeer1", OptionKind::KeepPeer, 0},
    {u"KeepPeer2", OptionKind::KeepPeer, 1},             {u"Alarm1", OptionKind::Alarm, 0},
    {u"Alarm2", OptionKind::Alarm, 1},                   {u"Log", OptionKind::Log, -1},
    {u"Text", OptionKind::Text, -1},                     {u"Name", OptionKind::Name, -1},
    {u"Disabled", OptionKind::Disabled, -1},
};

// The six fields of a rule's section, in file order.
constexpr const char16_t* FieldKeys[] = {u"Port1", u"Port2", u"Host1", u"Host2", u"Color", u"AsHex"};

// The match is exact and case-sensitive; the result points into the static table, so it stays
// valid, and null means an unknown key.
const OptionKey* FindOption(std::u16string_view key) {
    for (const OptionKey& k : Keys)
        if (key == k.Name) return &k;
    return nullptr;
}

// A whole number of seconds in 0..most, decimal digits only.
bool ReadSeconds(std::string_view text, std::int32_t most, std::int32_t& out, std::string& error, ErrorLanguage language) {
    // Ten digits at most, so the sum below cannot overflow whatever the text holds.
    std::int64_t value = 0;
    bool ok = !text.empty() && text.size() <= 10;
    for (std::size_t i = 0; ok && i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') ok = false;
        else value = value * 10 + (c - '0');
    }
    if (!ok || value > most) {
        error = "'" + std::string(text.substr(0, 64)) +
                (language == ErrorLanguage::Russian ? "' не число секунд от 0 до " : "' is not a number of seconds 0..") +
                std::to_string(most);
        return false;
    }
    out = static_cast<std::int32_t>(value);
    return true;
}

// A switch: "1" on; "0" or nothing off.
bool ReadFlag(std::string_view text, bool& out, std::string& error, ErrorLanguage language) {
    if (text.empty() || text == "0") out = false;
    else if (text == "1") out = true;
    else {
        error = "'" + std::string(text.substr(0, 64)) +
                (language == ErrorLanguage::Russian ? "' не 0 и не 1" : "' is neither 0 nor 1");
        return false;
    }
    return true;
}

// Alarm minutes: nothing is off, otherwise MinAlarm..MaxAlarm.
bool ReadAlarm(std::string_view text, std::int32_t& out, std::string& error, ErrorLanguage language) {
    if (text.empty()) {
        out = 0;
        return true;
    }
    std::int64_t value = 0;
    bool ok = text.size() <= 10;
    for (std::size_t i = 0; ok && i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') ok = false;
        else value = value * 10 + (c - '0');
    }
    if (!ok || value < MinAlarm || value > MaxAlarm) {
        error = language == ErrorLanguage::Russian
                    ? "'" + std::string(text.substr(0, 64)) + "' не число минут от " + std::to_string(MinAlarm) + " до " +
                          std::to_string(MaxAlarm)
                    : "'" + std::string(text.substr(0, 64)) + "' is not a number of minutes " + std::to_string(MinAlarm) +
                          ".." + std::to_string(MaxAlarm);
        return false;
    }
    out = static_cast<std::int32_t>(value);
    return true;
}

// A name holds no control character (C0, DEL, C1) and at most MaxNameLength characters.
bool ReadName(std::string_view text, MString& out, std::string& error, ErrorLanguage language) {
    const bool russian = language == ErrorLanguage::Russian;
    const MString name = MString::FromUtf8(text);
    if (name.ToUtf8() != text) {
        error = russian ? "имя не в UTF-8" : "the name is not UTF-8";
        return false;
    }
    if (HasControlCharacter(name.View())) {
        error = russian ? "имя содержит управляющий символ" : "the name holds a control character";
        return false;
    }
    if (name.Str().size() > MaxNameLength) {
        error = russian ? "имя длиннее " + std::to_string(MaxNameLength) + " символов"
                        : "the name is longer than " + std::to_string(MaxNameLength) + " characters";
        return false;
    }
    out = name;
    return true;
}

}  // namespace

std::vector<std::u16string> OptionKeys() {
    std::vector<std::u16string> keys;
    for (const OptionKey& k : Keys) keys.emplace_back(k.Name);
    return keys;
}

std::vector<std::u16string> RuleKeys() {
    std::vector<std::u16string> keys(std::begin(FieldKeys), std::end(FieldKeys));
    for (const OptionKey& k : Keys) keys.emplace_back(k.Name);
    return keys;
}

std::u16string FindRuleKey(std::u16string_view text) {
    auto folded = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c; };
    for (const std::u16string& key : RuleKeys())
        if (key.size() == text.size() &&
            std::equal(key.begin(), key.end(), text.begin(), [&](char16_t a, char16_t b) { return folded(a) == folded(b); }))
            return key;
    return {};
}

bool OptionKeyScope(std::u16string_view key, int& side, OptionScope& scope) {
    const OptionKey* k = FindOption(key);
    if (k == nullptr) return false;
    side = k->Side;
    switch (k->Kind) {
        case OptionKind::Replace:
        case OptionKind::Bind:
        case OptionKind::Allow:
        case OptionKind::KeepPeer: scope = OptionScope::Listening; break;
        case OptionKind::ConnectTimeout: scope = OptionScope::Connecting; break;
        case OptionKind::KeepAlive:
        case OptionKind::Alarm: scope = OptionScope::Both; break;
        default: scope = OptionScope::Rule; break;
    }
    return true;
}

MString RuleFieldText(const RuleRecord& rule, std::u16string_view key) {
    if (key == u"Port1") return MString(std::int64_t{rule.Port1});
    if (key == u"Port2") return MString(std::int64_t{rule.Port2});
    if (key == u"Host1") return rule.Host1;
    if (key == u"Host2") return rule.Host2;
    if (key == u"Color") return MString(std::int64_t{static_cast<std::int32_t>(rule.Color)});
    if (key == u"AsHex") return MString(rule.AsHex ? u"1" : u"0");
    return OptionValueText(rule.Options, key);
}

bool SetRuleField(RuleRecord& rule, std::u16string_view key, std::string_view text, std::string& error,
                  ErrorLanguage language) {
    const bool russian = language == ErrorLanguage::Russian;
    auto whole = [&](std::int32_t& out) {
        std::int32_t value = 0;
        if (text.size() > 16 || !TryStrToInt(Utf8ToUtf16(text), value)) {
            error = "'" + std::string(text.substr(0, 64)) + (russian ? "' не целое число" : "' is not a whole number");
            return false;
        }
        out = value;
        return true;
    };
    if (key == u"Port1") return whole(rule.Port1);
    if (key == u"Port2") return whole(rule.Port2);
    if (key == u"Host1" || key == u"Host2") {
        const MString host = Trim(MString::FromUtf8(text));
        if (host.ToUtf8().size() > MaxHostBytes) {
            error = russian ? "адрес длиннее " + std::to_string(MaxHostBytes) + " байт"
                            : "the host is longer than " + std::to_string(MaxHostBytes) + " bytes";
            return false;
        }
        (key == u"Host1" ? rule.Host1 : rule.Host2) = host;
        return true;
    }
    if (key == u"Color") {
        std::int32_t value = 0;
        if (!whole(value)) return false;
        if (value < 0 || value > 0xFFFFFF) {
            error = "'" + std::string(text.substr(0, 64)) +
                    (russian ? "' не цвет 0..16777215 (0xBBGGRR)" : "' is not a colour 0..16777215 (0xBBGGRR)");
            return false;
        }
        rule.Color = static_cast<TColor>(value);
        return true;
    }
    if (key == u"AsHex") return ReadFlag(text, rule.AsHex, error, language);
    RuleOptions options = rule.Options;
    if (!SetOptionFromText(options, key, text, error, language)) return false;
    // A value set here replaces whatever the file held for the key.
    options.Kept.erase(std::u16string(key));
    rule.Options = std::move(options);
    return true;
}

bool SetOptionFromText(RuleOptions& options, std::u16string_view key, std::string_view text, std::string& error,
                       ErrorLanguage language) {
    const bool russian = language == ErrorLanguage::Russian;
    // Blanks around a value would not survive the file, which reads values without them.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    const OptionKey* k = FindOption(key);
    if (k == nullptr) {
        error = russian ? "нет такого параметра" : "no such option";
        return false;
    }
    switch (k->Kind) {
        case OptionKind::HalfClose:
            return text.empty() ? (options.HalfClose = 0, true)
                                : ReadSeconds(text, MaxHalfClose, options.HalfClose, error, language);
        case OptionKind::Log:
            if (text.empty()) options.Log = JournalLevel::Chunks;
            else if (!JournalLevelFromText(text, options.Log)) {
                error = "'" + std::string(text.substr(0, 64)) +
                        (russian ? "' не chunks, connections или errors" : "' is none of chunks, connections, errors");
                return false;
            }
            return true;
        case OptionKind::Text:
            if (text.empty() || text == "cp1251") options.Text = TextEncoding::Cp1251;
            else if (text == "utf8") options.Text = TextEncoding::Utf8;
            else {
                error = "'" + std::string(text.substr(0, 64)) + (russian ? "' не cp1251 и не utf8" : "' is neither cp1251 nor utf8");
                return false;
            }
            return true;
        case OptionKind::Name: return ReadName(text, options.Name, error, language);
        case OptionKind::Disabled: return ReadFlag(text, options.Disabled, error, language);
        default: break;
    }
    SideOptions* side = &options.Sides[k->Side];
    switch (k->Kind) {
        case OptionKind::Replace: return ReadFlag(text, side->ReplaceClient, error, language);
        case OptionKind::KeepPeer: return ReadFlag(text, side->KeepPeer, error, language);
        case OptionKind::Alarm: return ReadAlarm(text, side->Alarm, error, language);
        case OptionKind::KeepAlive:
            return text.empty() ? (side->KeepAlive = 0, true)
                                : ReadSeconds(text, MaxKeepAlive, side->KeepAlive, error, language);
        case OptionKind::ConnectTimeout:
            return text.empty() ? (side->ConnectTimeout = 0, true)
                                : ReadSeconds(text, MaxConnectTimeout, side->ConnectTimeout, error, language);
        case OptionKind::Bind:
            if (!CheckBindAddress(text, error, language)) return false;
            side->Bind = MString::FromUtf8(text);
            break;
        case OptionKind::Allow: {
            std::vector<SourceRange> list;
            if (!ParseAllowList(text, list, error, language)) return false;
            side->Allow = list.empty() ? MString() : MString::FromUtf8(text);
            side->AllowList = std::move(list);
            break;
        }
        default: break;  // the whole rule's, above
    }
    return true;
}

namespace {

MString ValueText(const RuleOptions& options, const OptionKey* k) {
    auto seconds = [](std::int32_t v) { return v == 0 ? MString() : MString(std::int64_t{v}); };
    auto flag = [](bool on) { return on ? MString(u"1") : MString(); };
    switch (k->Kind) {
        case OptionKind::HalfClose: return seconds(options.HalfClose);
        case OptionKind::Log:
            return options.Log == JournalLevel::Connections ? MString(u"connections")
                   : options.Log == JournalLevel::Errors    ? MString(u"errors")
                                                             : MString();
        case OptionKind::Text: return options.Text == TextEncoding::Utf8 ? MString(u"utf8") : MString();
        case OptionKind::Name: return options.Name;
        case OptionKind::Disabled: return flag(options.Disabled);
        default: break;
    }
    const SideOptions* side = &options.Sides[k->Side];
    switch (k->Kind) {
        case OptionKind::Replace: return flag(side->ReplaceClient);
        case OptionKind::KeepPeer: return flag(side->KeepPeer);
        case OptionKind::Alarm: return seconds(side->Alarm);
        case OptionKind::KeepAlive: return seconds(side->KeepAlive);
        case OptionKind::ConnectTimeout: return seconds(side->ConnectTimeout);
        case OptionKind::Bind: return side->Bind;
        case OptionKind::Allow: return side->Allow;
        default: break;
    }
    return MString();
}

}  // namespace

MString OptionValueText(const RuleOptions& options, std::u16string_view key) {
    const OptionKey* k = FindOption(key);
    return k == nullptr ? MString() : ValueText(options, k);
}

void ForEachOptionText(const RuleOptions& options, const std::function<void(std::u16string_view, const MString&)>& each) {
    for (const OptionKey& k : Keys)
        if (MString value = ValueText(options, &k); !value.IsEmpty()) each(k.Name, value);
}

RuleOptions ReadRuleOptions(const TMemIniFile& ini, const MString& section) {
    RuleOptions options;
    // U+FFFF is a Unicode noncharacter, used as the default to tell an absent key from one present
    // with an empty value; an absent key leaves the option as constructed.
    constexpr char16_t Missing[] = u"\uFFFF";
    for (const OptionKey& k : Keys) {
        const MString raw = ini.ReadString(section, k.Name, Missing);
        if (raw == MString(Missing)) continue;
        std::string error;
        // A refused value does not stop the load. With KeepAlive1=abc the option stays as
        // constructed and "abc" goes into Kept under that key.
        if (!SetOptionFromText(options, k.Name, raw.ToUtf8(), error)) options.Kept[k.Name] = raw;
    }
    return options;
}

void WriteRuleOptions(TMemIniFile& ini, const MString& section, const RuleOptions& options) {
    for (const OptionKey& k : Keys) {
        const MString value = OptionValueText(options, k.Name);
        // A usable value wins over the kept text: once KeepAlive1 is set to 30, "30" is written
        // and not the earlier "abc".
        if (!value.IsEmpty()) {
            ini.WriteString(section, k.Name, value);
            continue;
        }
        // Without a value, the text refused at load is written back unchanged; with neither, the
        // key is deleted, so that an old value does not come back at the next load.
        auto kept = options.Kept.find(k.Name);
        if (kept != options.Kept.end()) ini.WriteString(section, k.Name, kept->second);
        else ini.DeleteKey(section, k.Name);
    }
}
