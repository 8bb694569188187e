// The settings file App.ini: where it lives, loading the rules from it and saving them into it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "MString.h"
#include "RefusedChange.h"
#include "RuleData.h"
#include "RuleRecord.h"
#include "TMemIniFile.h"

constexpr int CSIDL_APPDATA = 26;         // the current user's settings folder
constexpr int CSIDL_COMMON_APPDATA = 35;  // the machine's shared settings folder

/// The settings folder's path, ending in a path separator; set by LoadSettings.
extern MString SettingsFolder;
/// The in-memory copy of App.ini; created by LoadSettings, freed by the window's FormDestroy.
extern std::unique_ptr<TMemIniFile> SettingsFile;

/// The path of a settings folder (no trailing separator); falls back to CSIDL_APPDATA.
MString SpecialFolderPath(int folderId);
/// The settings folder this user's program uses, ending in a path separator; created when missing.
/// Raises Exception when there is none.
MString FindSettingsFolder();

/// Why a settings file could not be read to its end: Text in Russian, Reason in English; both empty when
/// it could.
struct SettingsFault {
    MString Text;
    std::string Reason;
    bool Empty() const { return Reason.empty(); }
};

/// What one reading of App.ini found.
struct StoredSettings {
    std::unique_ptr<TMemIniFile> File;
    /// The rules that could be read, in the file's order: every rule "Count" names, or those before the
    /// place where the file could not be read further (at most MaxStoredRules).
    std::vector<RuleRecord> Records;
    /// Empty when the file was read to its end. Otherwise the file is not to be written over: a "Count"
    /// that is not a number (or missing) while rule sections exist, a "Count" above MaxStoredRules, a file
    /// that ends inside a rule section "Count" names (its last line without a line end, on one of the
    /// rule's keys or with keys of the six missing) or before the last rule section "Count" names.
    SettingsFault Fault;
};

/// The one reader of App.ini, for the start and for a reload: reads the file at path and its rules. A
/// missing file gives no rules (File->Stamp().Exists is false). Raises Exception when it cannot be read.
StoredSettings ReadSettingsFile(const MString& path);

/// The red lines for a rule as read: each value that could not be read (its option keeps the default and
/// the text stays in the file) and a port the rule cannot use. Start and reload give the same lines.
void JournalStoredRule(const RuleData& rule, std::int32_t index);

/// Opens App.ini and appends every rule that can be read to Rules, each with its red lines; a file that
/// cannot be read to its end gets one red line naming the place, and is not written until a reload has
/// read it whole. Main thread.
void LoadSettings();
/// Makes file (read whole by ReadSettingsFile) the settings in force, as a successful reload does: it
/// becomes SettingsFile, and App.ini may be written again. Main thread.
void AdoptSettingsFile(std::unique_ptr<TMemIniFile> file);
/// Why App.ini is not written now: the fault of the file as loaded, until a reload reads it whole.
const SettingsFault& CurrentSettingsFault();

/// Raises RefusedChange when no change may be made now: "file-unreadable" while App.ini could not be read
/// to its end, "file-changed" when it has changed on disk since this process last read or wrote it (a
/// change would overwrite what another program or the operator wrote). Called before every change that is
/// saved. Main thread.
void CheckSettingsWritable();
/// Writes every rule into the in-memory copy and replaces the file. Raises RefusedChange as
/// CheckSettingsWritable does (the file is left as it is) and Exception when it cannot be written. Main
/// thread.
void SaveSettings();

/// What the window's save at its end did.
struct ExitSave {
    enum class Kind {
        Saved,   // App.ini written
        Beside,  // App.ini changed on disk and was kept; the rules went into Path beside it
        Kept,    // App.ini could not be read to its end and was kept; nothing was written
    };
    Kind Result = Kind::Saved;
    MString Path;
};
/// The save at the window's end: App.ini when it still holds what this process last read or wrote;
/// otherwise the rules go into "App.ini.unsaved-YYYYMMDD-HHMMSS" beside it and App.ini stays as the
/// operator left it. A file that could not be read to its end is not written at all. Raises Exception
/// when nothing could be written. Main thread.
ExitSave SaveSettingsAtExit();
