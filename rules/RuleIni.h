// How a rule is stored in App.ini: its section's name, keys and defaults, read and written field by field.
#pragma once

#include <cstdint>
#include <functional>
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

/// The longest host a rule's field is set to through SetRuleField (and the control socket), in UTF-8
/// bytes: a DNS name has at most 253.
constexpr std::size_t MaxHostBytes = 255;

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
/// Every key of a rule's section as the system writes it: the six fields, then the option keys.
std::vector<std::u16string> RuleKeys();
/// The key of a rule's section that text names, matched without regard to letter case as the file does
/// ("keepalive1" names KeepAlive1); empty when text names none.
std::u16string FindRuleKey(std::u16string_view text);

/// The kind of socket an option applies to; options of the whole rule apply to either.
enum class OptionScope : std::uint8_t { Rule, Listening, Connecting, Both };
/// The socket an option key belongs to (side 0 or 1; -1 for an option of the whole rule) and the kind of
/// socket it applies to. False for a text that is not an option key.
bool OptionKeyScope(std::u16string_view key, int& side, OptionScope& scope);

/// The text a key of the rule's section holds for rule (as WriteRuleRecord writes it; empty for an
/// option at its default). Empty for a text that is not a key.
MString RuleFieldText(const RuleRecord& rule, std::u16string_view key);
/// Sets the field or option of key (one of RuleKeys) from text as the settings file holds it: ports and
/// the colour as integers (decimal, "$" or "0x" hexadecimal), hosts trimmed as the editor trims them,
/// AsHex "1" or "0", options as SetOptionFromText reads them. An empty text gives an option's default.
/// False, with the reason in error (in language, as SetOptionFromText gives it) and rule unchanged, when text
/// cannot be read.
bool SetRuleField(RuleRecord& rule, std::u16string_view key, std::string_view text, std::string& error,
                  ErrorLanguage language = ErrorLanguage::Russian);
/// Reads a rule's options from its section. A value that cannot be read leaves its option at the default
/// and is kept, by key, in the result's Kept.
RuleOptions ReadRuleOptions(const TMemIniFile& ini, const MString& section);
/// Writes a rule's options into its section (see WriteRuleRecord).
void WriteRuleOptions(TMemIniFile& ini, const MString& section, const RuleOptions& options);
/// The text an option key holds for options, or empty when the option is at its default.
MString OptionValueText(const RuleOptions& options, std::u16string_view key);
/// Calls each with every option that differs from its default, key and value text, in the order of
/// OptionKeys (one pass, for answers that list many rules' options).
void ForEachOptionText(const RuleOptions& options, const std::function<void(std::u16string_view, const MString&)>& each);
/// Sets the option of key from text as the settings file or the control socket gives it. An empty text
/// sets the default. False, with the reason in error (in language: Russian for the window and the journal,
/// English for the control socket) and options unchanged, when text is not a valid value of that option or
/// key is not an option key.
bool SetOptionFromText(RuleOptions& options, std::u16string_view key, std::string_view text, std::string& error,
                       ErrorLanguage language = ErrorLanguage::Russian);
