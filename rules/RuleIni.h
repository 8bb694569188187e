// How a rule is stored in App.ini: its section's name, keys and defaults, read and written field by field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "MString.h"
#include "RuleOptions.h"
#include "RuleRecord.h"
#include "SysTypes.h"
#include "TMemIniFile.h"

/// The most rules a settings file is read for, whatever its "Count" says.
constexpr std::int32_t MaxStoredRules = 10000;

/// "Rule" followed by index in decimal.
MString RuleSection(std::int32_t index);
/// "Count" of section "Common", 0 when missing or invalid.
std::int32_t ReadRuleCount(const TMemIniFile& ini);
void WriteRuleCount(TMemIniFile& ini, std::int32_t count);
/// "AlarmCommand" of section "Common" as written, empty when missing. Read only: the program never
/// writes it, so a file without it stays as it was.
MString ReadAlarmCommand(const TMemIniFile& ini);
/// Reads the rule stored at index; missing keys take their defaults.
RuleRecord ReadRuleRecord(const TMemIniFile& ini, std::int32_t index);
/// Writes the six keys of the rule at index, in file order, then its options: an option that differs from
/// its default is written, one kept as written (unreadable) is written back as it was, any other option's
/// key is removed.
void WriteRuleRecord(TMemIniFile& ini, std::int32_t index, const RuleRecord& rule);

/// The option keys of a rule's section, in the order they are written.
std::vector<std::u16string> OptionKeys();
/// Reads a rule's options from its section. A value that cannot be read leaves its option at the default
/// and is kept, by key, in the result's Kept.
RuleOptions ReadRuleOptions(const TMemIniFile& ini, const MString& section);
/// Writes a rule's options into its section (see WriteRuleRecord).
void WriteRuleOptions(TMemIniFile& ini, const MString& section, const RuleOptions& options);
/// The text an option key holds for options, or empty when the option is at its default.
MString OptionValueText(const RuleOptions& options, std::u16string_view key);
/// Sets the option of key from text as the settings file or the control socket gives it. An empty text
/// sets the default. False, with the reason (Russian) in error and options unchanged, when text is not
/// a valid value of that option or key is not an option key.
bool SetOptionFromText(RuleOptions& options, std::u16string_view key, std::string_view text, std::string& error);
