// How a rule is stored in App.ini.
#include "RuleIni.h"

MString RuleSection(std::int32_t index) { return MString(u"Rule") + MString(std::int64_t{index}); }

std::int32_t ReadRuleCount(const TMemIniFile& ini) { return ini.ReadInteger(u"Common", u"Count", 0); }

void WriteRuleCount(TMemIniFile& ini, std::int32_t count) { ini.WriteInteger(u"Common", u"Count", count); }

RuleRecord ReadRuleRecord(const TMemIniFile& ini, std::int32_t index) {
    const MString s = RuleSection(index);
    RuleRecord r;
    r.Port1 = ini.ReadInteger(s, u"Port1", 5001);
    r.Port2 = ini.ReadInteger(s, u"Port2", 5002);
    r.Host1 = ini.ReadString(s, u"Host1", MString());
    r.Host2 = ini.ReadString(s, u"Host2", MString());
    r.Color = static_cast<TColor>(ini.ReadInteger(s, u"Color", 0));
    r.AsHex = ini.ReadBool(s, u"AsHex", false);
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
}
