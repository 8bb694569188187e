// The settings file App.ini: the folder it lives in, loading the rules from it and saving them into it.
#include "Settings.h"

#include <algorithm>

#include "Exception.h"
#include "Folders.h"
#include "Formats.h"
#include "Richlogclass.h"
#include "RuleIni.h"
#include "Rules.h"

MString SettingsFolder;
std::unique_ptr<TMemIniFile> SettingsFile;

namespace {

constexpr const char16_t* AppFolderName = u"Pairlane";

}  // namespace

MString SpecialFolderPath(int folderId) {
    if (folderId == CSIDL_COMMON_APPDATA) {
        MString root = CommonAppDataRoot();
        // The installer makes the shared folder; the program never creates it and uses it only when the
        // user may write there.
        if (DirectoryWritable(root + u"/" + AppFolderName)) return root;
    } else if (folderId == CSIDL_APPDATA) {
        MString root = UserConfigRoot();
        if (root.IsEmpty()) throw Exception("No folder for the settings: neither XDG_CONFIG_HOME nor HOME is known");
        ForceDirectories(root);
        return root;
    }
    return SpecialFolderPath(CSIDL_APPDATA);
}

MString FindSettingsFolder() {
    MString folder = SpecialFolderPath(CSIDL_COMMON_APPDATA) + u"/" + AppFolderName + u"/";
    ForceDirectories(folder);
    return folder;
}

void LoadSettings() {
    SettingsFolder = FindSettingsFolder();
    SettingsFile = std::make_unique<TMemIniFile>(SettingsFolder + u"App.ini");

    const std::int32_t count = std::min(ReadRuleCount(*SettingsFile), MaxStoredRules);
    for (std::int32_t i = 0; i < count; ++i) {
        RuleData* rule = Rules.Add();
        if (rule == nullptr) break;  // out of memory: keep the rules loaded so far
        const RuleRecord stored = ReadRuleRecord(*SettingsFile, i);
        rule->Assign(stored);
        for (const auto& [key, raw] : stored.Options.Kept)
            ReLog.AddLine(ErrorColor, u"Правило " + IntToStr(i + 1) + u": значение " + MString(key) + u"=" + MString(raw.View().substr(0, 64)) +
                                          u" не прочитано, взято значение по умолчанию",
                          TLineTag{rule->Id, 0, TLineKind::Error});
        JournalIfUnusable(*rule, i);
    }
}

void SaveSettings() {
    if (!SettingsFile) throw Exception("Cannot save the settings: they were never loaded");
    WriteRuleCount(*SettingsFile, Rules.Count());
    for (std::int32_t i = 0; i < Rules.Count(); ++i) {
        const RuleData* rule = Rules.At(i);
        if (rule == nullptr) continue;
        WriteRuleRecord(*SettingsFile, i, rule->Record());
    }
    SettingsFile->UpdateFile();
}
