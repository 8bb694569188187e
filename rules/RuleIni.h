// How a rule is stored in App.ini: its section's name, keys and defaults, read and written field by field.
#pragma once

#include <cstdint>

#include "MString.h"
#include "SysTypes.h"
#include "TMemIniFile.h"

/// The stored fields of one rule, with the defaults a missing or invalid key takes.
struct RuleRecord {
    std::int32_t Port1 = 5001;
    std::int32_t Port2 = 5002;
    MString Host1;
    MString Host2;
    TColor Color = 0;
    bool AsHex = false;
    friend bool operator==(const RuleRecord&, const RuleRecord&) = default;
};

/// The most rules a settings file is read for, whatever its "Count" says.
constexpr std::int32_t MaxStoredRules = 10000;

/// "Rule" followed by index in decimal.
MString RuleSection(std::int32_t index);
/// "Count" of section "Common", 0 when missing or invalid.
std::int32_t ReadRuleCount(const TMemIniFile& ini);
void WriteRuleCount(TMemIniFile& ini, std::int32_t count);
/// Reads the rule stored at index; missing keys take their defaults.
RuleRecord ReadRuleRecord(const TMemIniFile& ini, std::int32_t index);
/// Writes the six keys of the rule at index, in file order.
void WriteRuleRecord(TMemIniFile& ini, std::int32_t index, const RuleRecord& rule);
