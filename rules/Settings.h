// The settings file App.ini: where it lives, loading the rules from it and saving them into it.
#pragma once

#include <memory>

#include "MString.h"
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
/// Opens App.ini and appends every stored rule to Rules. Main thread.
void LoadSettings();
/// Writes every rule into the in-memory copy and replaces the file. Raises Exception on failure. Main thread.
void SaveSettings();
