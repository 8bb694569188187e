// The settings file App.ini: the folder it lives in, loading the rules from it and saving them into it.
#include "Settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "Alarms.h"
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

// The fault of the file in force (SettingsFile): set when it is loaded, cleared by a reload that reads
// the file whole.
SettingsFault LoadedFault;

MString Quoted(std::string_view text) { return MString(u"«") + MString::FromUtf8(text) + u"»"; }

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The index of a rule section's name as loading looks it up ("Rule" and the index in decimal, any
// letter case), or -1.
std::int64_t RuleIndexOf(std::string_view name) {
    const std::string folded = Lower(name);
    if (folded.size() < 5 || folded.size() > 13 || folded.compare(0, 4, "rule") != 0) return -1;
    if (folded.size() > 5 && folded[4] == '0') return -1;
    std::int64_t index = 0;
    for (std::size_t i = 4; i < folded.size(); ++i) {
        if (folded[i] < '0' || folded[i] > '9') return -1;
        index = index * 10 + (folded[i] - '0');
    }
    return index;
}

bool HasAllRuleKeys(const TMemIniFile& ini, const MString& section) {
    constexpr char16_t Missing[] = u"\uFFFF";
    for (const char16_t* key : {u"Port1", u"Port2", u"Host1", u"Host2", u"Color", u"AsHex"})
        if (ini.ReadString(section, key, Missing) == MString(Missing)) return false;
    return true;
}

SettingsFault Fault(const MString& text, const std::string& reason) { return SettingsFault{text, reason}; }

// How many rules of the file can be read, and why not all that "Count" names (fault left empty when all).
std::int32_t ReadableCount(const TMemIniFile& ini, SettingsFault& fault) {
    constexpr char16_t Missing[] = u"\uFFFF";
    const MString countText = ini.ReadString(u"Common", u"Count", Missing);
    bool ruleSections = false;
    for (const MString& section : ini.ReadSections())
        if (RuleIndexOf(section.ToUtf8()) >= 0) ruleSections = true;
    std::int32_t count = 0;
    if (!TryStrToInt(countText.Str(), count)) {
        count = 0;
        // "Count" as 0 would drop every rule the sections hold; said once, and the file kept as it is.
        if (ruleSections) {
            if (countText == MString(Missing))
                fault = Fault(u"в разделе [Common] нет Count, а разделы правил есть",
                              "there is no Count in [Common], and there are rule sections");
            else
                fault = Fault(u"Count=" + MString::FromUtf8(countText.ToUtf8().substr(0, 64)) +
                                  u" в разделе [Common] — не число, а разделы правил есть",
                              "Count=" + countText.ToUtf8().substr(0, 64) +
                                  " in [Common] is not a number, and there are rule sections");
        }
        return 0;
    }
    if (count > MaxStoredRules) {
        fault = Fault(u"Count=" + IntToStr(count) + u" больше предела в " + IntToStr(MaxStoredRules) + u" правил",
                      "Count=" + std::to_string(count) + " is above the limit of " + std::to_string(MaxStoredRules) +
                          " rules");
        count = MaxStoredRules;
    }
    if (count <= 0) return count;

    // A file cut short inside a rule section: its last line has no line end and keys of the section are
    // missing behind it (the program writes all six, port first). That rule and those after it are not
    // read: a cut value would run as another rule. A whole section whose last line merely lacks its line
    // end (a file saved by an editor that adds none) is read as it is.
    const TMemIniFile::TextEnd& end = ini.ReadEnd();
    if (end.Open) {
        const std::int64_t index = RuleIndexOf(end.Section);
        if (index >= 0 && index < count && !HasAllRuleKeys(ini, RuleSection(static_cast<std::int32_t>(index)))) {
            const MString section = RuleSection(static_cast<std::int32_t>(index));
            fault = Fault(u"файл обрывается в разделе [" + section + u"]: у последней строки " + Quoted(end.Line) +
                              u" нет конца строки",
                          "the file ends inside [" + section.ToUtf8() + "]: its last line '" + end.Line +
                              "' has no line end");
            return static_cast<std::int32_t>(index);
        }
    }
    // A file cut short between sections: the first rule sections are there, the last that "Count" names
    // is not. Defaults in their place would be rules nobody made.
    if (count > 1 && ini.SectionExists(RuleSection(0)) && !ini.SectionExists(RuleSection(count - 1))) {
        std::int32_t present = 1;
        while (present < count && ini.SectionExists(RuleSection(present))) ++present;
        fault = Fault(u"файл обрывается после раздела [" + RuleSection(present - 1) + u"]: Count=" + IntToStr(count) +
                          u", а раздела [" + RuleSection(present) + u"] нет",
                      "the file ends after [" + RuleSection(present - 1).ToUtf8() + "]: Count=" +
                          std::to_string(count) + ", but there is no [" + RuleSection(present).ToUtf8() + "]");
        return present;
    }
    return count;
}

RefusedChange UnreadableRefusal(const SettingsFault& fault) {
    return RefusedChange("file-unreadable", "App.ini could not be read to its end (" + fault.Reason + "); fix it and reload first",
                         u"App.ini прочитан не полностью (" + fault.Text + u"); исправьте его и перечитайте");
}

RefusedChange ChangedRefusal() {
    return RefusedChange("file-changed", "App.ini changed on disk; reload it first",
                         u"App.ini изменён на диске после последнего чтения или записи; сначала перечитайте его");
}

void WriteRules(TMemIniFile& ini) {
    WriteRuleCount(ini, Rules.Count());
    for (std::int32_t i = 0; i < Rules.Count(); ++i) {
        const RuleData* rule = Rules.At(i);
        if (rule == nullptr) continue;
        WriteRuleRecord(ini, i, rule->Record());
    }
}

// "App.ini.unsaved-YYYYMMDD-HHMMSS" beside path, with "-2", "-3", ... when that name is taken.
MString UnsavedPath(const MString& path) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const MString base = path + u".unsaved-" + MString::FromUtf8(stamp);
    MString name = base;
    for (int n = 2; n < 1000; ++n) {
        struct stat st {};
        if (::lstat(name.ToUtf8().c_str(), &st) != 0) break;
        name = base + u"-" + IntToStr(n);
    }
    return name;
}

// A value from the file as a journal line may show it: its control characters as their pictures (C0 and
// DEL) or as the replacement character (C1), so that none reaches a terminal.
MString Shown(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) {
        if (c < 0x20) c = static_cast<char16_t>(0x2400 + c);
        else if (c == 0x7F) c = 0x2421;
        else if (c >= 0x80 && c <= 0x9F) c = 0xFFFD;
    }
    return MString(out);
}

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

StoredSettings ReadSettingsFile(const MString& path) {
    StoredSettings stored;
    stored.File = std::make_unique<TMemIniFile>(path);
    const std::int32_t count = ReadableCount(*stored.File, stored.Fault);
    stored.Records.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (std::int32_t i = 0; i < count; ++i) stored.Records.push_back(ReadRuleRecord(*stored.File, i));
    return stored;
}

void JournalStoredRule(const RuleData& rule, std::int32_t index) {
    for (const auto& [key, raw] : rule.Options.Kept)
        ReLog.AddLine(ErrorColor, u"Правило " + IntToStr(std::int64_t{index} + 1) + u": значение " + MString(key) + u"=" +
                                      Shown(raw.View().substr(0, 64)) +
                                      u" не прочитано, взято значение по умолчанию",
                      TLineTag{rule.Id, 0, TLineKind::Error});
    JournalIfUnusable(rule, index);
}

void LoadSettings() {
    SettingsFolder = FindSettingsFolder();
    StoredSettings stored = ReadSettingsFile(SettingsFolder + u"App.ini");
    std::int32_t loaded = 0;
    for (const RuleRecord& record : stored.Records) {
        RuleData* rule = Rules.Add();
        if (rule == nullptr) break;  // out of memory: keep the rules loaded so far
        rule->Assign(record);
        JournalStoredRule(*rule, loaded++);
    }
    if (!stored.Fault.Empty())
        ReLog.AddLine(ErrorColor, u"App.ini прочитан не полностью: " + stored.Fault.Text + u"; загружено правил: " +
                                      IntToStr(loaded) +
                                      u"; файл не будет перезаписан, пока его не исправят и не перечитают");
    LoadedFault = std::move(stored.Fault);
    SettingsFile = std::move(stored.File);
    SetAlarmCommand(ReadAlarmCommand(*SettingsFile));
}

void AdoptSettingsFile(std::unique_ptr<TMemIniFile> file) {
    SettingsFile = std::move(file);
    LoadedFault = SettingsFault();
}

const SettingsFault& CurrentSettingsFault() { return LoadedFault; }

void CheckSettingsWritable() {
    if (!LoadedFault.Empty()) throw UnreadableRefusal(LoadedFault);
    if (!SettingsFile) return;
    bool changed = true;
    try {
        changed = SettingsFile->ChangedOnDisk();
    } catch (const Exception&) {
        // It cannot be read now: what it holds is not what was read or written.
    }
    if (changed) throw ChangedRefusal();
}

void SaveSettings() {
    if (!SettingsFile) throw Exception("Cannot save the settings: they were never loaded");
    if (!LoadedFault.Empty()) throw UnreadableRefusal(LoadedFault);
    WriteRules(*SettingsFile);
    if (!SettingsFile->UpdateFileIfUnchanged())
        throw RefusedChange("file-changed", "App.ini changed on disk while the change was saved; the change is in force, "
                                            "App.ini was left as it is; reload it first",
                            u"App.ini изменён на диске во время сохранения: изменение действует, но в App.ini не "
                            u"записано; перечитайте его");
}

ExitSave SaveSettingsAtExit() {
    ExitSave result;
    if (!SettingsFile) throw Exception("Cannot save the settings: they were never loaded");
    if (!LoadedFault.Empty()) {
        result.Result = ExitSave::Kind::Kept;
        result.Path = SettingsFile->FileName();
        return result;
    }
    WriteRules(*SettingsFile);
    if (SettingsFile->UpdateFileIfUnchanged()) {
        result.Path = SettingsFile->FileName();
        return result;
    }
    // The operator's file stays; the rules as this process holds them go beside it.
    result.Result = ExitSave::Kind::Beside;
    result.Path = UnsavedPath(SettingsFile->FileName());
    ReplaceFile(result.Path, SettingsFile->GetText());
    return result;
}
