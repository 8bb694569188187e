// The settings file: where it lives, what loading makes of its text and what saving writes, byte for byte.
#include "Files.h"
#include "Settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <unistd.h>

#include "Exception.h"
#include "Folders.h"
#include "RuleIni.h"
#include "RulesTestSupport.h"

using namespace rulestest;
namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the test's lifetime and puts the old value back.
class EnvVar {
public:
    // Must run before the variable is changed. Old gets its own copy of the text, because the
    // pointer getenv returns may stop being valid once setenv or unsetenv runs. A variable that is
    // not set leaves Old empty, which is different from one set to an empty text.
    explicit EnvVar(const char* name) : Name(name) {
        if (const char* v = std::getenv(name)) Old = v;
    }
    // Keeps that difference: a variable that was absent is removed again, not left behind with an
    // empty value.
    ~EnvVar() {
        if (Old)
            ::setenv(Name, Old->c_str(), 1);
        else
            ::unsetenv(Name);
    }
    void Set(const std::string& value) { ::setenv(Name, value.c_str(), 1); }
    void Unset() { ::unsetenv(Name); }

private:
    // Only the pointer is stored, so the name must outlive the object; the fixture passes string
    // literals.
    const char* Name;
    std::optional<std::string> Old;
};

// Snapshots the registry in its order as plain records, so that a whole load can be compared with
// one ==, order and length included.
std::vector<RuleRecord> LoadedRules() {
    std::vector<RuleRecord> out;
    for (std::int32_t i = 0; i < Rules.Count(); ++i) {
        const RuleData* r = Rules.At(i);
        out.push_back(r->Record());
    }
    return out;
}

// Turns records into readable failure text. The colour is printed in decimal, so the first rule of
// TwoRules reads {5001,5002,'','',255,text}.
std::string Describe(const std::vector<RuleRecord>& rules) {
    std::string s;
    for (const RuleRecord& r : rules)
        s += "{" + std::to_string(r.Port1) + "," + std::to_string(r.Port2) + ",'" + r.Host1.ToUtf8() + "','" +
             r.Host2.ToUtf8() + "'," + std::to_string(r.Color) + "," + (r.AsHex ? "hex" : "text") + "} ";
    return s;
}

// A temporary world: XDG_CONFIG_HOME and HOME inside a fresh folder, the shared root without Pairlane.
class SettingsTest : public FreshRules {
protected:
    // Runs after the members have saved both variables. Only Root and varlib are created here;
    // config and home stay missing, so a test also covers LoadSettings making its own folder.
    void SetUp() override {
        FreshRules::SetUp();
        std::string pattern = (fs::temp_directory_path() / "pairlane-settings-XXXXXX").string();
        // mkdtemp overwrites the six X's in place, which is why pattern is a writable string and
        // not a temporary.
        Root = ::mkdtemp(pattern.data());
        Xdg.Set((Root / "config").string());
        Home.Set((Root / "home").string());
        fs::create_directory(Root / "varlib");
        SetCommonAppDataRoot(MString::FromUtf8((Root / "varlib").string()));
        // The settings file and folder are globals, so what an earlier test loaded is dropped
        // before this one starts.
        SettingsFile.reset();
        SettingsFolder = MString();
    }
    // Undoes SetUp in reverse: the settings object goes before the folder its file lies in. The
    // error_code overload keeps a failed clean-up from throwing, so the base TearDown still
    // empties the registry. The environment variables come back later, when the fixture's members
    // are destroyed.
    void TearDown() override {
        SettingsFile.reset();
        SetCommonAppDataRoot(MString());
        std::error_code ec;
        fs::remove_all(Root, ec);
        FreshRules::TearDown();
    }
    // Where LoadSettings settles as long as varlib has no writable Pairlane folder, which is how
    // SetUp leaves it.
    fs::path Folder() const { return Root / "config" / "Pairlane"; }
    fs::path IniPath() const { return Folder() / "App.ini"; }
    // Tests call this before LoadSettings, when the folder may not exist yet, so it is created
    // first; an existing one is no error.
    void WriteIni(std::string_view text) {
        fs::create_directories(Folder());
        testsupport::WriteWholeFile(IniPath(), text);
    }
    // AddRule has no parameter for AsHex, so it is set afterwards. The registry owns the returned
    // rule; the pointer must not be used after Rules.Clear or its removal.
    static RuleData* SetRule(std::int32_t port1, std::int32_t port2, const char16_t* host1, const char16_t* host2,
                             TColor color, bool asHex) {
        RuleData* r = AddRule(port1, port2, host1, host2, color);
        r->AsHex = asHex;
        return r;
    }

    fs::path Root;
    // Both are built with the fixture, before SetUp calls Set, so they capture the values from
    // outside the test.
    EnvVar Xdg{"XDG_CONFIG_HOME"};
    EnvVar Home{"HOME"};
};

// Serves as input for loading and as the exact result of saving, so it fixes the written form:
// CRLF line ends, a blank line after each section, this key order, decimal colours (0xFF0000 is
// 16711680) and 0 or 1 for AsHex.
const std::string TwoRules =
    "[Common]\r\nCount=2\r\n\r\n"
    "[Rule0]\r\nPort1=5001\r\nPort2=5002\r\nHost1=\r\nHost2=\r\nColor=255\r\nAsHex=0\r\n\r\n"
    "[Rule1]\r\nPort1=6001\r\nPort2=502\r\nHost1=\r\nHost2=h\r\nColor=16711680\r\nAsHex=1\r\n\r\n";

}  // namespace

TEST_F(SettingsTest, FolderSelection) {
    struct Case {
        const char* Name;
        const char* Xdg;          // relative to the case's folder unless it starts with '!' (taken as is); null: unset
        bool SharedExists;        // the installer made varlib/Pairlane
        const char* Expected;     // the settings folder, relative to the case's folder
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME", "cfg", false, "cfg/Pairlane/"},
        {"XDG_CONFIG_HOME with a trailing slash", "cfg/", false, "cfg/Pairlane/"},
        {"XDG_CONFIG_HOME whose parents are missing", "a/b/cfg", false, "a/b/cfg/Pairlane/"},
        {"no XDG_CONFIG_HOME: HOME/.config", nullptr, false, "home/.config/Pairlane/"},
        {"a relative XDG_CONFIG_HOME is ignored", "!relative/cfg", false, "home/.config/Pairlane/"},
        {"the shared folder made by the installer", "cfg", true, "varlib/Pairlane/"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case gets a folder of its own (case0, case1 and so on), so a settings folder made
        // for one case cannot influence the choice in the next.
        const fs::path base = Root / ("case" + std::to_string(n++));
        fs::create_directories(base / "varlib");
        Home.Set((base / "home").string());
        if (c.Xdg == nullptr)
            Xdg.Unset();
        else if (c.Xdg[0] == '!')
            Xdg.Set(c.Xdg + 1);
        else
            Xdg.Set((base / c.Xdg).string());
        // Has to happen before LoadSettings, which picks the shared folder only if it is already
        // there.
        if (c.SharedExists) fs::create_directory(base / "varlib" / "Pairlane");
        SetCommonAppDataRoot(MString::FromUtf8((base / "varlib").string()));

        LoadSettings();
        const std::string expected = (base / c.Expected).string();
        EXPECT_EQ(SettingsFolder.ToUtf8(), expected);
        EXPECT_TRUE(fs::is_directory(expected));
        EXPECT_EQ(SettingsFile->FileName().ToUtf8(), expected + "App.ini");
        // The program never makes the shared folder itself.
        EXPECT_EQ(fs::exists(base / "varlib" / "Pairlane"), c.SharedExists);
        // The special folder is the root that was chosen, without Pairlane and without a trailing
        // slash. For "cfg/" it must give base/cfg, or the joined path would contain a double
        // slash.
        EXPECT_EQ(SpecialFolderPath(CSIDL_COMMON_APPDATA).ToUtf8() + "/Pairlane/", expected);
    }
    EXPECT_FALSE(fs::exists(Root / "config")) << "a case leaked into the fixture's own folder";
}

TEST_F(SettingsTest, SharedFolderWithoutWriteAccessIsPassedOver) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
    fs::create_directory(Root / "varlib" / "Pairlane");
    // Reading and entering stay allowed, so the folder is still found; the missing write
    // permission alone must send the settings to the user's folder.
    fs::permissions(Root / "varlib" / "Pairlane", fs::perms::owner_read | fs::perms::owner_exec);
    LoadSettings();
    EXPECT_EQ(SettingsFolder.ToUtf8(), Folder().string() + "/");
    fs::permissions(Root / "varlib" / "Pairlane", fs::perms::owner_all);
}

TEST_F(SettingsTest, LoadingTable) {
    const RuleRecord listen;  // 5001, 5002, empty hosts, colour 0, text
    // The trailing {} leaves the rule's options at their defaults, so a case also fails if loading
    // sets an option its text does not name.
    auto rule = [](std::int32_t p1, std::int32_t p2, const char16_t* h1, const char16_t* h2, TColor color, bool hex) {
        return RuleRecord{p1, p2, h1, h2, color, hex, {}};
    };
    struct Case {
        const char* Name;
        std::optional<std::string> File;  // nullopt: no file yet
        std::vector<RuleRecord> Expected;
    };
    // Some values worth tracing: $FF is 255, 0x1389 is 5001 and 0X138a is 5002. Port1=50O1
    // contains a letter O, so the default 5001 is taken. Color=-16777216 has the 32-bit pattern
    // 0xFF000000 and is kept as that unsigned colour. A Count that is missing, negative or not a
    // number means no rules, whatever sections follow.
    const Case cases[] = {
        {"no file yet", std::nullopt, {}},
        {"empty file", "", {}},
        {"no Count key", "[Common]\r\nOther=1\r\n[Rule0]\r\nPort1=1\r\n", {}},
        {"Count -1", "[Common]\r\nCount=-1\r\n[Rule0]\r\nPort1=1\r\n", {}},
        {"Count abc", "[Common]\r\nCount=abc\r\n[Rule0]\r\nPort1=1\r\n", {}},
        {"Count 3 without rule sections", "[Common]\r\nCount=3\r\n", {listen, listen, listen}},
        {"the two-rule file", TwoRules,
         {rule(5001, 5002, u"", u"", 255, false), rule(6001, 502, u"", u"h", 0xFF0000, true)}},
        {"hexadecimal ports", "[Common]\r\nCount=2\r\n[Rule0]\r\nPort1=0x1389\r\n[Rule1]\r\nPort1=$1389\r\nPort2=0X138a\r\n",
         {listen, listen}},
        {"AsHex 2, an empty Host1, a host with blanks around it",
         "[Common]\r\nCount=1\r\n[Rule0]\r\nAsHex=2\r\nHost1=\r\nHost2 = 10.0.0.7 \r\n",
         {rule(5001, 5002, u"", u"10.0.0.7", 0, true)}},
        {"only some keys, the rest default", "[Common]\r\nCount=1\r\n[Rule0]\r\nPort2=502\r\nColor=$FF\r\n",
         {rule(5001, 502, u"", u"", 255, false)}},
        {"invalid numbers take the defaults", "[Common]\r\nCount=1\r\n[Rule0]\r\nPort1=50O1\r\nColor=red\r\nAsHex=yes\r\n",
         {listen}},
        {"ports out of range are kept", "[Common]\r\nCount=1\r\n[Rule0]\r\nPort1=70000\r\nPort2=-5\r\n",
         {rule(70000, -5, u"", u"", 0, false)}},
        {"a colour with the high bit", "[Common]\r\nCount=1\r\n[Rule0]\r\nColor=-16777216\r\n",
         {rule(5001, 5002, u"", u"", 0xFF000000u, false)}},
        {"names in any case, sections in any order", "\xEF\xBB\xBF[rule1]\nport1=2\n[COMMON]\ncount=2\n[Rule0]\nHOST1=a\n",
         {rule(5001, 5002, u"a", u"", 0, false), rule(2, 5002, u"", u"", 0, false)}},
        {"sections past Count are not read", "[Common]\r\nCount=1\r\n[Rule1]\r\nPort1=9\r\n", {listen}},
        {"a Cyrillic host", "[Common]\r\nCount=1\r\n[Rule0]\r\nHost2=сервер.рф\r\n",
         {rule(5001, 5002, u"", u"сервер.рф", 0, false)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::error_code ec;
        // Without this, the "no file yet" state would depend on the order of the table, as the
        // previous case's file would still be there.
        fs::remove_all(Folder(), ec);
        if (c.File) WriteIni(*c.File);
        Rules.Clear();
        LoadSettings();
        EXPECT_EQ(LoadedRules(), c.Expected) << Describe(LoadedRules());
        for (std::int32_t i = 0; i < Rules.Count(); ++i) {
            // Loading starts nothing: there is no pair yet, and a LastActivity of 0 makes the rule
            // due at the first supervisor pass.
            EXPECT_EQ(Rules.At(i)->LastActivity.load(), 0.0);
            EXPECT_EQ(Rules.At(i)->Proxy, nullptr);
        }
    }
}

TEST_F(SettingsTest, HugeCountIsBounded) {
    // The largest 32-bit count, with no rule sections behind it. Missing sections yield default
    // rules, so only the cap keeps this short file from filling the registry.
    WriteIni("[Common]\r\nCount=2147483647\r\n");
    LoadSettings();
    EXPECT_EQ(Rules.Count(), MaxStoredRules);
}

TEST_F(SettingsTest, TwoRuleFileWrittenByteForByte) {
    // Loading comes first even without a file, because it sets up the settings object that
    // SaveSettings writes through. It must not create the file itself.
    LoadSettings();
    ASSERT_FALSE(fs::exists(IniPath()));
    SetRule(5001, 5002, u"", u"", 255, false);
    SetRule(6001, 502, u"", u"h", 0xFF0000, true);
    SaveSettings();
    EXPECT_EQ(testsupport::ReadWholeFile(IniPath()), TwoRules);
}

TEST_F(SettingsTest, SavingKeepsWhatItDoesNotWrite) {
    WriteIni(
        "\xEF\xBB\xBF"
        "; kept by hand\r\n"
        "[Window]\r\nLeft=10\r\n\r\n"
        "[Common]\r\nCount=1\r\nVersion=7\r\n\r\n"
        "[Rule0]\r\nPort1=5001\r\nNote=first\r\nAsHex=2\r\n");
    LoadSettings();
    ASSERT_EQ(Rules.Count(), 1);
    EXPECT_TRUE(Rules.At(0)->AsHex);
    SaveSettings();
    // Known keys are updated where they stand, so AsHex=2 becomes 1 after Note, and the absent
    // ones are appended to the section in the usual order. The comment, [Window], Version and Note
    // survive, and a blank line now follows the comment.
    EXPECT_EQ(testsupport::ReadWholeFile(IniPath()),
              "\xEF\xBB\xBF"
              "; kept by hand\r\n\r\n"
              "[Window]\r\nLeft=10\r\n\r\n"
              "[Common]\r\nCount=1\r\nVersion=7\r\n\r\n"
              "[Rule0]\r\nPort1=5001\r\nNote=first\r\nAsHex=1\r\nPort2=5002\r\nHost1=\r\nHost2=\r\nColor=0\r\n\r\n");
}

TEST_F(SettingsTest, DeletingTheMiddleRuleLeavesTheOldLastSection) {
    LoadSettings();
    SetRule(5001, 5002, u"", u"", 1, false);
    SetRule(6001, 6002, u"a", u"", 2, true);
    SetRule(7001, 7002, u"", u"c", 3, false);
    SaveSettings();
    // The rule on 7001 moves from index 2 to 1, so the next save writes it over [Rule1]. Nothing
    // removes [Rule2], whose old text remains; Count=2 is what keeps it from being loaded.
    Rules.RemoveAt(1);
    SaveSettings();
    EXPECT_EQ(testsupport::ReadWholeFile(IniPath()),
              "[Common]\r\nCount=2\r\n\r\n"
              "[Rule0]\r\nPort1=5001\r\nPort2=5002\r\nHost1=\r\nHost2=\r\nColor=1\r\nAsHex=0\r\n\r\n"
              "[Rule1]\r\nPort1=7001\r\nPort2=7002\r\nHost1=\r\nHost2=c\r\nColor=3\r\nAsHex=0\r\n\r\n"
              "[Rule2]\r\nPort1=7001\r\nPort2=7002\r\nHost1=\r\nHost2=c\r\nColor=3\r\nAsHex=0\r\n\r\n");

    // The next start loads the two remaining rules.
    Rules.Clear();
    LoadSettings();
    EXPECT_EQ(LoadedRules(), (std::vector<RuleRecord>{{5001, 5002, u"", u"", 1, false, {}}, {7001, 7002, u"", u"c", 3, false, {}}}));
}

TEST_F(SettingsTest, FailedSaveRaisesAndTheNextOneWritesEverything) {
    LoadSettings();
    SetRule(5001, 5002, u"", u"", 255, false);
    SetRule(6001, 502, u"", u"h", 0xFF0000, true);
    // The settings object still points to the folder, so the save now has no place to write.
    fs::remove_all(Folder());
    try {
        SaveSettings();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find(IniPath().string()), std::string::npos) << e.what();
    }
    fs::create_directories(Folder());
    // Nothing changed in the registry since the failed attempt, yet the file must come out
    // complete: a failed save may not count its values as already written.
    SaveSettings();
    EXPECT_EQ(testsupport::ReadWholeFile(IniPath()), TwoRules);
}

TEST_F(SettingsTest, UnreadableFileStopsLoading) {
    fs::create_directories(IniPath());  // a folder where the file should be
    // A path that exists but cannot be read must not pass for a missing file, which would load
    // quietly as no rules.
    EXPECT_THROW(LoadSettings(), Exception);
    EXPECT_EQ(Rules.Count(), 0);
}

TEST_F(SettingsTest, UnreadableOptionGetsOneRedLineNamingRuleAndKeyAndIsKept) {
    const std::string text = "[Common]\r\nCount=2\r\n\r\n"
                             "[Rule0]\r\nPort1=5001\r\nPort2=5002\r\nHost1=\r\nHost2=\r\nColor=0\r\nAsHex=0\r\n"
                             "KeepAlive1=10\r\n\r\n"
                             "[Rule1]\r\nPort1=6001\r\nPort2=6002\r\nHost1=\r\nHost2=\r\nColor=0\r\nAsHex=0\r\n"
                             "Bind1=somewhere.invalid\r\n\r\n";
    WriteIni(text);
    LoadSettings();
    ASSERT_EQ(Rules.Count(), 2);
    // The digit in the key counts from 1 and the array from 0, so KeepAlive1 lands in Sides[0].
    EXPECT_EQ(Rules.At(0)->Options.Sides[0].KeepAlive, 10);
    EXPECT_TRUE(Rules.At(1)->Options.IsDefault());
    std::vector<JournalLine> lines = TakeJournal();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Color, ErrorColor);
    // The journal also counts rules from 1: the section [Rule1] is reported as rule 2.
    EXPECT_EQ(lines[0].Text, "Правило 2: значение Bind1=somewhere.invalid не прочитано, взято значение по умолчанию");
    SaveSettings();
    // The rule runs with default options, but saving leaves the unread Bind1 text in place instead
    // of dropping it.
    EXPECT_EQ(testsupport::ReadWholeFile(IniPath()), text);
}

namespace {

// The UTF-16 form of ASCII-and-Cyrillic text, with the mark in front.
std::string Utf16(std::u16string_view text, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    // Goes by code unit, so the emoji in the test file is written as its two surrogates, D83D and
    // DE00, each in the chosen byte order. A plain 'A' gives 00 41 big-endian and 41 00
    // little-endian.
    for (char16_t c : text) {
        const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
        out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

}  // namespace

TEST_F(SettingsTest, Utf16FilesLoadAndAreWrittenBackInTheirEncoding) {
    // Already laid out the way saving writes it, so an unchanged save must reproduce it exactly.
    // The section unknown to the program holds Cyrillic and a character outside the 16-bit range,
    // which must both survive the round trip.
    const std::u16string file =
        u"[Common]\r\nCount=1\r\n\r\n[Rule0]\r\nPort1=6001\r\nPort2=502\r\nHost1=\r\nHost2=контроллер\r\n"
        u"Color=255\r\nAsHex=1\r\n\r\n[Заметки]\r\nЧто=осталось 😀\r\n\r\n";
    for (const bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        Rules.Clear();
        WriteIni(Utf16(file, bigEndian));
        LoadSettings();
        ASSERT_EQ(Rules.Count(), 1);
        EXPECT_EQ(Rules.At(0)->Port1, 6001);
        EXPECT_EQ(Rules.At(0)->Host2.ToUtf8(), "контроллер");
        EXPECT_TRUE(Rules.At(0)->AsHex);
        SaveSettings();
        EXPECT_EQ(testsupport::ReadWholeFile(IniPath()), Utf16(file, bigEndian)) << "byte for byte, mark and all";

        Rules.At(0)->Host1 = u"плк";
        SaveSettings();
        std::u16string changed = file;
        // Replaces just the six characters of "Host1=", so the expected text differs from the
        // original in that one value.
        changed.replace(changed.find(u"Host1="), 6, u"Host1=плк");
        EXPECT_EQ(testsupport::ReadWholeFile(IniPath()), Utf16(changed, bigEndian));
    }
}

TEST_F(SettingsTest, ALinkedFileIsSavedThroughTheLink) {
    // Two steps up from App.ini is Root/config, so dotfiles lies beside the Pairlane folder.
    const fs::path elsewhere = fs::path(IniPath()).parent_path().parent_path() / "dotfiles";
    fs::create_directories(elsewhere);
    testsupport::WriteWholeFile(elsewhere / "App.ini", "[Common]\r\nCount=0\r\n\r\n");
    fs::create_directories(fs::path(IniPath()).parent_path());
    // The target is relative to the link's own folder, not to the working directory; saving has to
    // resolve it from there to reach dotfiles/App.ini.
    fs::create_symlink("../dotfiles/App.ini", IniPath());
    LoadSettings();
    SetRule(5001, 5002, u"", u"", 255, false);
    SaveSettings();
    // The second save works on what the first one left, so the link has to outlast repeated
    // saving.
    SaveSettings();
    EXPECT_TRUE(fs::is_symlink(IniPath())) << "the link stays";
    EXPECT_EQ(testsupport::ReadWholeFile(elsewhere / "App.ini"),
              "[Common]\r\nCount=1\r\n\r\n[Rule0]\r\nPort1=5001\r\nPort2=5002\r\nHost1=\r\nHost2=\r\nColor=255\r\n"
              "AsHex=0\r\n\r\n");
    for (const auto& entry : fs::directory_iterator(elsewhere))
        EXPECT_EQ(entry.path().filename(), "App.ini") << "no temporary file stays behind";
}

TEST_F(SettingsTest, ARuleThatCannotRunIsJournalledWhenLoaded) {
    // Rule0 has a port above 65535 and Rule2 a port of 0. The empty [Rule1] takes the default
    // ports 5001 and 5002, can run, and so must get no line.
    WriteIni("[Common]\r\nCount=3\r\n[Rule0]\r\nPort1=102136\r\n[Rule1]\r\n[Rule2]\r\nPort2=0\r\n");
    LoadSettings();
    // Rules that cannot run are still loaded, so their places and numbers do not shift.
    ASSERT_EQ(Rules.Count(), 3);
    const auto red = Starting(TakeJournal(), "Правило ");
    ASSERT_EQ(red.size(), 2u);
    EXPECT_EQ(red[0].Color, ErrorColor);
    EXPECT_EQ(red[0].Text, "Правило 1, сокет 1: порт 102136 вне диапазона 1..65535, правило не работает");
    EXPECT_EQ(red[1].Text, "Правило 3, сокет 2: порт 0 вне диапазона 1..65535, правило не работает");
}
