// How a rule is stored in App.ini.
#include "RuleIni.h"

// Maps rules to ini sections and back: the count sits in section Common, and the rule with index 0
// in section Rule0. The plain fields are read and written directly, while the options go through
// the Keys table, which ties each key name to a kind and a side. SetOptionFromText and
// OptionValueText are the two directions of that conversion, with empty text standing for an
// option that is off. Option text that cannot be converted is held in Kept, so that saving does
// not lose it.
MString RuleSection(std::int32_t index) { return MString(u"Rule") + MString(std::int64_t{index}); }

std::int32_t ReadRuleCount(const TMemIniFile& ini) { return ini.ReadInteger(u"Common", u"Count", 0); }

void WriteRuleCount(TMemIniFile& ini, std::int32_t count) { ini.WriteInteger(u"Common", u"Count", count); }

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

enum class OptionKind { Replace, KeepAlive, ConnectTimeout, Bind, Allow, HalfClose };

struct OptionKey {
    const char16_t* Name;
    OptionKind Kind;
    // Used as the index into RuleOptions::Sides, so an entry with -1 must be handled before that
    // array is touched.
    int Side;  // 0 or 1; -1 for an option of the whole rule
};

// The one list of option keys: reading, writing and OptionKeys all walk it in this order. A new
// option needs its entry here and a case in both SetOptionFromText and OptionValueText.
constexpr OptionKey Keys[] = {
    {u"ReplaceClient1", OptionKind::Replace, 0},         {u"KeepAlive1", OptionKind::KeepAlive, 0},
    {u"ConnectTimeout1", OptionKind::ConnectTimeout, 0}, {u"Bind1", OptionKind::Bind, 0},
    {u"Allow1", OptionKind::Allow, 0},                   {u"ReplaceClient2", OptionKind::Replace, 1},
    {u"KeepAlive2", OptionKind::KeepAlive, 1},           {u"ConnectTimeout2", OptionKind::ConnectTimeout, 1},
    {u"Bind2", OptionKind::Bind, 1},                     {u"Allow2", OptionKind::Allow, 1},
    {u"HalfClose", OptionKind::HalfClose, -1},
};

// The match is exact and case-sensitive; the result points into the static table, so it stays
// valid, and null means an unknown key.
const OptionKey* FindOption(std::u16string_view key) {
    for (const OptionKey& k : Keys)
        if (key == k.Name) return &k;
    return nullptr;
}

// A whole number of seconds in 0..most, decimal digits only.
bool ReadSeconds(std::string_view text, std::int32_t most, std::int32_t& out, std::string& error) {
    // Ten digits at most, so the sum below cannot overflow whatever the text holds.
    std::int64_t value = 0;
    // The length limit counts leading zeros: "0000000005" reads as 5, but the same number with one
    // more zero is refused.
    bool ok = !text.empty() && text.size() <= 10;
    for (std::size_t i = 0; ok && i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') ok = false;
        else value = value * 10 + (c - '0');
    }
    // On refusal out keeps its earlier value. With most at 3600, "3600" passes, while "3601",
    // "12s" and "-1" do not.
    if (!ok || value > most) {
        error = "'" + std::string(text.substr(0, 64)) + "' не число секунд от 0 до " + std::to_string(most);
        return false;
    }
    out = static_cast<std::int32_t>(value);
    return true;
}

}  // namespace

std::vector<std::u16string> OptionKeys() {
    std::vector<std::u16string> keys;
    for (const OptionKey& k : Keys) keys.emplace_back(k.Name);
    return keys;
}

// Returns false with a message in error when the key is unknown or the text does not fit, and the
// options are then unchanged. Empty numeric or flag text resets that option to 0 or false.
bool SetOptionFromText(RuleOptions& options, std::u16string_view key, std::string_view text, std::string& error) {
    const OptionKey* k = FindOption(key);
    if (k == nullptr) {
        error = "нет такого параметра";
        return false;
    }
    // Must come before the Sides lookup below, because this entry's Side is -1. The comma
    // expression stores 0 and yields true for empty text.
    if (k->Kind == OptionKind::HalfClose)
        return text.empty() ? (options.HalfClose = 0, true) : ReadSeconds(text, MaxHalfClose, options.HalfClose, error);
    SideOptions* side = &options.Sides[k->Side];
    switch (k->Kind) {
        case OptionKind::Replace:
            if (text.empty() || text == "0") side->ReplaceClient = false;
            else if (text == "1") side->ReplaceClient = true;
            else {
                error = "'" + std::string(text.substr(0, 64)) + "' не 0 и не 1";
                return false;
            }
            break;
        case OptionKind::KeepAlive:
            return text.empty() ? (side->KeepAlive = 0, true) : ReadSeconds(text, MaxKeepAlive, side->KeepAlive, error);
        case OptionKind::ConnectTimeout:
            return text.empty() ? (side->ConnectTimeout = 0, true)
                                : ReadSeconds(text, MaxConnectTimeout, side->ConnectTimeout, error);
        case OptionKind::Bind:
            if (!CheckBindAddress(text, error)) return false;
            side->Bind = MString::FromUtf8(text);
            break;
        case OptionKind::Allow: {
            // Parsed into a local list first, so a refused text leaves the earlier allow-list in
            // force.
            std::vector<SourceRange> list;
            if (!ParseAllowList(text, list, error)) return false;
            // The text and the parsed list change together. A text that yields no ranges is stored
            // as empty, so it has nothing to write back to the ini.
            side->Allow = list.empty() ? MString() : MString::FromUtf8(text);
            side->AllowList = std::move(list);
            break;
        }
        case OptionKind::HalfClose: break;  // the whole rule's, above
    }
    return true;
}

// The reverse of SetOptionFromText: a value at 0, false or empty gives empty text, which
// WriteRuleOptions takes as nothing to store. An unknown key gives empty text as well.
MString OptionValueText(const RuleOptions& options, std::u16string_view key) {
    const OptionKey* k = FindOption(key);
    if (k == nullptr) return MString();
    // Zero becomes empty text rather than "0", so a switched-off option leaves no key in the
    // section.
    auto seconds = [](std::int32_t v) { return v == 0 ? MString() : MString(std::int64_t{v}); };
    if (k->Kind == OptionKind::HalfClose) return seconds(options.HalfClose);
    const SideOptions* side = &options.Sides[k->Side];
    switch (k->Kind) {
        case OptionKind::Replace: return side->ReplaceClient ? MString(u"1") : MString();
        case OptionKind::KeepAlive: return seconds(side->KeepAlive);
        case OptionKind::ConnectTimeout: return seconds(side->ConnectTimeout);
        case OptionKind::Bind: return side->Bind;
        case OptionKind::Allow: return side->Allow;
        case OptionKind::HalfClose: break;
    }
    return MString();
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
