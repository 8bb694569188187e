// The settings file: where it lives, what loading makes of its text and what saving writes, byte for byte.
#include "Files.h"
#include "Settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "Alarms.h"
#include "Exception.h"
#include "Folders.h"
#include "RuleEditor.h"
#include "RuleIni.h"
#include "RulesTestSupport.h"

using namespace rulestest;
namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the test's lifetime and puts the old value back.
class EnvVar {
public:
    // The old value is copied into a string because the pointer from getenv may stop being valid
    // once setenv changes the variable.
    explicit EnvVar(const char* name) : Name(name) {
        if (const char* v = std::getenv(name)) Old = v;
    }
    // An empty Old means the variable did not exist, which is not the same as an empty value, so
    // it is removed again and not set to "".
    ~EnvVar() {
        if (Old)
            ::setenv(Name, Old->c_str(), 1);
        else
            ::unsetenv(Name);
    }
    void Set(const std::string& value) { ::setenv(Name, value.c_str(), 1); }
    void Unset() { ::unsetenv(Name); }

private:
    // The pointer is kept, not the text, so the name must outlive the object. The fixture passes
    // string literals.
    const char* Name;
    std::optional<std::string> Old;
};

// Takes plain records out of the live rules, so that a test can compare the whole registry with ==
// and leave out running state such as Proxy.
std::vector<RuleRecord> LoadedRules() {
    std::vector<RuleRecord> out;
    for (std::int32_t i = 0; i < Rules.Count(); ++i) {
        const RuleData* r = Rules.At(i);
        out.push_back(r->Record());
    }
    return out;
}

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
    // The folder variables and the shared root are redirected before a test can call LoadSettings,
    // which keeps the real settings of whoever runs the tests out of reach. The registry is
    // emptied first by the base class.
    void SetUp() override {
        FreshRules::SetUp();
        std::string pattern = (fs::temp_directory_path() / "pairlane-settings-XXXXXX").string();
        // mkdtemp replaces the six X characters in the buffer it is given and creates the folder,
        // so it needs the writable string and not a literal.
        Root = ::mkdtemp(pattern.data());
        Xdg.Set((Root / "config").string());
        Home.Set((Root / "home").string());
        fs::create_directory(Root / "varlib");
        SetCommonAppDataRoot(MString::FromUtf8((Root / "varlib").string()));
        // SettingsFile and SettingsFolder are globals shared by all tests in the process; without
        // this reset a test could save into the previous test's file.
        SettingsFile.reset();
        SettingsFolder = MString();
    }
    // The settings object goes before the folder it points into. The error_code form of remove_all
    // does not throw for a folder that cannot be removed, so the base TearDown still runs. The
    // environment comes back later, when the EnvVar members are destroyed.
    void TearDown() override {
        SettingsFile.reset();
        SetCommonAppDataRoot(MString());
        std::error_code ec;
        fs::remove_all(Root, ec);
        FreshRules::TearDown();
    }
    fs::path Folder() const { return Root / "config" / "Pairlane"; }
    fs::path IniPath() const { return Folder() / "App.ini"; }
    // Creates the settings folder on the way, because a test may write the file before
    // LoadSettings has had a chance to make it.
    void WriteIni(std::string_view text) {
        fs::create_directories(Folder());
        testsupport::WriteWholeFile(IniPath(), text);
    }
    static RuleData* SetRule(std::int32_t port1, std::int32_t port2, const char16_t* host1, const char16_t* host2,
                             TColor color, bool asHex) {
        RuleData* r = AddRule(port1, port2, host1, host2, color);
        r->AsHex = asHex;
        return r;
    }

    fs::path Root;
    EnvVar Xdg{"XDG_CONFIG_HOME"};
    EnvVar Home{"HOME"};
};

// Serves both as input and as the exact output of a save, so key order, CRLF ends and blank lines
// matter. Colours are decimal here: 16711680 is the 0xFF0000 that tests pass to SetRule.
const std::string TwoRules =
    "[Common]\r\nCount=2\r\n\r\n"
    "[Rule0]\r\nPort1=5001\r\nPort2=5002\r\nHost1=\r\nHost2=\r\nColor=255\r\nAsHex=0\r\n\r\n"
    "[Rule1]\r\nPort1=6001\r\nPort2=502\r\nHost1=\r\nHost2=h\r\nColor=16711680\r\nAsHex=1\r\n\r\n";

}  // namespace

// The order of choice is the shared folder if it exists, then an absolute XDG_CONFIG_HOME, then
// .config under HOME. Loading creates a missing private folder with its parents, but does not
// create the shared one.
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
        // A folder of its own for each case keeps directories made by one load from affecting the
        // choice in the next.
        const fs::path base = Root / ("case" + std::to_string(n++));
        fs::create_directories(base / "varlib");
        Home.Set((base / "home").string());
        if (c.Xdg == nullptr)
            Xdg.Unset();
        else if (c.Xdg[0] == '!')
            Xdg.Set(c.Xdg + 1);
        else
            Xdg.Set((base / c.Xdg).string());
        if (c.SharedExists) fs::create_directory(base / "varlib" / "Pairlane");
        SetCommonAppDataRoot(MString::FromUtf8((base / "varlib").string()));

        LoadSettings();
        const std::string expected = (base / c.Expected).string();
        EXPECT_EQ(SettingsFolder.ToUtf8(), expected);
        EXPECT_TRUE(fs::is_directory(expected));
        EXPECT_EQ(SettingsFile->FileName().ToUtf8(), expected + "App.ini");
        // The program never makes the shared folder itself.
        EXPECT_EQ(fs::exists(base / "varlib" / "Pairlane"), c.SharedExists);
        // The special folder lookup must follow the same choice, so code that builds its path from
        // it ends up beside App.ini, even when that is the private folder.
        EXPECT_EQ(SpecialFolderPath(CSIDL_COMMON_APPDATA).ToUtf8() + "/Pairlane/", expected);
    }
    EXPECT_FALSE(fs::exists(Root / "config")) << "a case leaked into the fixture's own folder";
}

// Existence of the shared folder is not enough; it must also be writable, or the choice falls back
// to the private one.
TEST_F(SettingsTest, SharedFolderWithoutWriteAccessIsPassedOver) {
    // Permission bits do not stop root, so the folder would count as writable and the test would
    // prove nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
    fs::create_directory(Root / "varlib" / "Pairlane");
    fs::permissions(Root / "varlib" / "Pairlane", fs::perms::owner_read | fs::perms::owner_exec);
    LoadSettings();
    EXPECT_EQ(SettingsFolder.ToUtf8(), Folder().string() + "/");
    // Restores access before TearDown removes the tree. The check above is an EXPECT, so this line
    // is reached even when it fails.
    fs::permissions(Root / "varlib" / "Pairlane", fs::perms::owner_all);
}

// A bad value costs one key and not the whole rule: Port1=50O1, with a letter O, gives 5001. Ports
// out of range are numbers all the same and are kept. A colour of -16777216 is taken as its 32-bit
// pattern, 0xFF000000. Count alone decides how many rules there are, so three missing sections
// give three default rules.
TEST_F(SettingsTest, LoadingTable) {
    const RuleRecord listen;  // 5001, 5002, empty hosts, colour 0, text
    auto rule = [](std::int32_t p1, std::int32_t p2, const char16_t* h1, const char16_t* h2, TColor color, bool hex) {
        return RuleRecord{p1, p2, h1, h2, color, hex, {}};
    };
    struct Case {
        const char* Name;
        std::optional<std::string> File;  // nullopt: no file yet
        std::vector<RuleRecord> Expected;
    };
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
        // Removes the file of the previous case; otherwise the row without a file would load that
        // one.
        fs::remove_all(Folder(), ec);
        if (c.File) WriteIni(*c.File);
        Rules.Clear();
        LoadSettings();
        EXPECT_EQ(LoadedRules(), c.Expected) << Describe(LoadedRules());
        // These two fields are running state that no key in the file sets, and LoadedRules does
        // not compare them.
        for (std::int32_t i = 0; i < Rules.Count(); ++i) {
            EXPECT_EQ(Rules.At(i)->LastActivity.load(), 0.0);
            EXPECT_EQ(Rules.At(i)->Proxy, nullptr);
        }
    }
}

// The count is the largest 32-bit integer. Loading makes a rule even for a missing section, so
// without a bound this short file would ask for over two thousand million rules.
TEST_F(SettingsTest, HugeCountIsBounded) {
    WriteIni("[Common]\r\nCount=2147483647\r\n");
    LoadSettings();
    EXPECT_EQ(Rules.Count(), MaxStoredRules);
}

TEST_F(SettingsTest, TwoRuleFileWrittenByteForByte) {
    LoadSettings();
    // Loading must not create the file by itself; the bytes compared below then come from the save
    // alone.
    ASSERT_FALSE(fs::exists(IniPath()));
    SetRule(5001, 5002, u"", u"", 255, false);
    SetRule(6001, 502, u"", u"h", 0xFF0000, true);
    SaveSettings();
    EXPECT_EQ(testsupport::ReadWholeFile(IniPath()), TwoRules);
}

// Keys that exist are updated where they stand, and missing ones are added at the end of their
// section. So AsHex keeps its place after Note while its 2 becomes 1, and Port2 follows it.
// Unknown sections, keys and comments survive, as does the byte order mark, but blank lines
// between sections are evened out.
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
    EXPECT_EQ(testsupport::ReadWholeFile(IniPath()),
              "\xEF\xBB\xBF"
              "; kept by hand\r\n\r\n"
              "[Window]\r\nLeft=10\r\n\r\n"
              "[Common]\r\nCount=1\r\nVersion=7\r\n\r\n"
              "[Rule0]\r\nPort1=5001\r\nNote=first\r\nAsHex=1\r\nPort2=5002\r\nHost1=\r\nHost2=\r\nColor=0\r\n\r\n");
}

// The command is taken from [Common] at load. A save touches just the keys it owns, so the line
// survives because it is left alone, and it is not turned into part of a rule or reported in the
// journal.
TEST_F(SettingsTest, AlarmCommandIsReadAtLoadAndNeverWritten) {
    const std::string file =
        "[Common]\r\nCount=1\r\nAlarmCommand=/bin/true --to +7900\r\n\r\n"
        "[Rule0]\r\nPort1=5001\r\nPort2=5002\r\nHost1=\r\nHost2=\r\nColor=0\r\nAsHex=0\r\n\r\n";
    WriteIni(file);
    LoadSettings();
    EXPECT_EQ(AlarmCommandText().ToUtf8(), "/bin/true --to +7900");
    EXPECT_TRUE(TakeJournal().empty());
    SaveSettings();
    EXPECT_EQ(testsupport::ReadWholeFile(IniPath()), file);

    // Without the key: no command, and the file as it was.
    WriteIni(TwoRules);
    Rules.Clear();
    LoadSettings();
    // The command from the first load must not outlive a reload of a file that lacks the key.
    EXPECT_TRUE(AlarmCommandText().IsEmpty());
    SaveSettings();
    EXPECT_EQ(testsupport::ReadWholeFile(IniPath()), TwoRules);
}

// Sections are numbered by position, so after the removal the rule on 7001 moves from index 2 to
// index 1 and is written as [Rule1]. The former [Rule2] stays in the file as a leftover; Count=2
// is what keeps it from being loaded.
TEST_F(SettingsTest, DeletingTheMiddleRuleLeavesTheOldLastSection) {
    LoadSettings();
    SetRule(5001, 5002, u"", u"", 1, false);
    SetRule(6001, 6002, u"a", u"", 2, true);
    SetRule(7001, 7002, u"", u"c", 3, false);
    SaveSettings();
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

// A failed save must leave the rules and the settings object usable, so that a repeat writes the
// full file and not just what changed since.
TEST_F(SettingsTest, FailedSaveRaisesAndTheNextOneWritesEverything) {
    LoadSettings();
    SetRule(5001, 5002, u"", u"", 255, false);
    SetRule(6001, 502, u"", u"h", 0xFF0000, true);
    // Taking the folder away after the load makes the write fail. The file did not exist at load
    // time either, so this is a plain write error and not a file changed on disk.
    fs::remove_all(Folder());
    try {
        SaveSettings();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        // The message has to carry the full path, so that whoever reads it knows which file could
        // not be written.
        EXPECT_NE(std::string(e.what()).find(IniPath().string()), std::string::npos) << e.what();
    }
    fs::create_directories(Folder());
    SaveSettings();
    EXPECT_EQ(testsupport::ReadWholeFile(IniPath()), TwoRules);
}

// A directory in the place of the file cannot be read, even by root. Loading must raise here and
// not treat it as an empty file, since a missing file is a normal start with no rules.
TEST_F(SettingsTest, UnreadableFileStopsLoading) {
    fs::create_directories(IniPath());  // a folder where the file should be
    EXPECT_THROW(LoadSettings(), Exception);
    EXPECT_EQ(Rules.Count(), 0);
}

// An unreadable option differs from an unreadable file: the rule loads with the default, the
// journal gets one line, and saving stays allowed with the original text put back.
TEST_F(SettingsTest, UnreadableOptionGetsOneRedLineNamingRuleAndKeyAndIsKept) {
    const std::string text = "[Common]\r\nCount=2\r\n\r\n"
                             "[Rule0]\r\nPort1=5001\r\nPort2=5002\r\nHost1=\r\nHost2=\r\nColor=0\r\nAsHex=0\r\n"
                             "KeepAlive1=10\r\n\r\n"
                             "[Rule1]\r\nPort1=6001\r\nPort2=6002\r\nHost1=\r\nHost2=\r\nColor=0\r\nAsHex=0\r\n"
                             "Bind1=somewhere.invalid\r\n\r\n";
    WriteIni(text);
    LoadSettings();
    ASSERT_EQ(Rules.Count(), 2);
    EXPECT_EQ(Rules.At(0)->Options.Sides[0].KeepAlive, 10);
    // The rejected Bind1 does not count as a set option, although its text is still held for the
    // next save.
    EXPECT_TRUE(Rules.At(1)->Options.IsDefault());
    std::vector<JournalLine> lines = TakeJournal();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Color, ErrorColor);
    // Rules are numbered from 1 for the reader, so the section [Rule1] is called rule 2.
    EXPECT_EQ(lines[0].Text, "Правило 2: значение Bind1=somewhere.invalid не прочитано, взято значение по умолчанию");
    SaveSettings();
    EXPECT_EQ(testsupport::ReadWholeFile(IniPath()), text);
}

// Loads one rule for each value, so rule i + 1 in the journal belongs to cases[i]. Both 15 and the
// upper bound 525600 are taken as they are; the others load as 0, which is the default and not the
// value clamped to the nearest bound.
TEST_F(SettingsTest, AlarmTimesOutOfRangeTakeTheDefaultWithOneRedLineAndAreKept) {
    const struct {
        const char* Value;
        std::int32_t Minutes;  // as loaded
        bool Red;
    } cases[] = {{"15", 15, false}, {"525600", 525600, false}, {"0", 0, true},      {"-1", 0, true},
                 {"525601", 0, true}, {"1e3", 0, true},        {"15 min", 0, true}};
    std::string text = "[Common]\r\nCount=" + std::to_string(std::size(cases)) + "\r\n\r\n";
    for (std::size_t i = 0; i < std::size(cases); ++i)
        text += "[Rule" + std::to_string(i) + "]\r\nPort1=" + std::to_string(5001 + i) +
                "\r\nPort2=5002\r\nHost1=\r\nHost2=\r\nColor=0\r\nAsHex=0\r\nAlarm2=" + cases[i].Value + "\r\n\r\n";
    WriteIni(text);
    LoadSettings();
    ASSERT_EQ(Rules.Count(), static_cast<std::int32_t>(std::size(cases)));
    const std::vector<JournalLine> lines = TakeJournal();
    // Walks through the journal separately from the rules, because good values produce no line.
    // The journal must follow rule order for the two to stay in step.
    std::size_t red = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].Value);
        EXPECT_EQ(Rules.At(static_cast<std::int32_t>(i))->Options.Sides[1].Alarm, cases[i].Minutes);
        if (!cases[i].Red) continue;
        // A fatal check, since the next lines index into the vector and a missing line would read
        // past its end.
        ASSERT_LT(red, lines.size());
        EXPECT_EQ(lines[red].Color, ErrorColor);
        EXPECT_EQ(lines[red].Text, "Правило " + std::to_string(i + 1) + ": значение Alarm2=" + cases[i].Value +
                                       " не прочитано, взято значение по умолчанию");
        ++red;
    }
    EXPECT_EQ(lines.size(), red) << "one line for each value that cannot be read, none for the others";
    SaveSettings();
    EXPECT_EQ(testsupport::ReadWholeFile(IniPath()), text) << "every value stays as written";
}

namespace {

// The UTF-16 form of ASCII-and-Cyrillic text, with the mark in front.
std::string Utf16(std::u16string_view text, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t c : text) {
        // Splits each 16-bit unit into two bytes, low byte first for little-endian. U+043A becomes
        // 3A 04 there and 04 3A in big-endian. A character outside the basic plane is already two
        // units in the input and needs no special step.
        const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
        out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

}  // namespace

TEST_F(SettingsTest, Utf16FilesLoadAndAreWrittenBackInTheirEncoding) {
    // The last section is unknown to the program and has a Cyrillic name and an emoji, which takes
    // a surrogate pair in UTF-16. It must survive the conversion to the internal form and back.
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

        // After an unchanged save, a changed one: new text has to be written in the file's own
        // encoding too, not as UTF-8 in the middle of UTF-16.
        Rules.At(0)->Host1 = u"плк";
        SaveSettings();
        std::u16string changed = file;
        // Host1 is empty in the file, so replacing the six characters of "Host1=" yields the
        // complete new line.
        changed.replace(changed.find(u"Host1="), 6, u"Host1=плк");
        EXPECT_EQ(testsupport::ReadWholeFile(IniPath()), Utf16(changed, bigEndian));
    }
}

// Settings files are often links into a folder kept elsewhere. Saving must write to the target;
// putting a new file at the link's own path would cut the connection without notice.
TEST_F(SettingsTest, ALinkedFileIsSavedThroughTheLink) {
    const fs::path elsewhere = fs::path(IniPath()).parent_path().parent_path() / "dotfiles";
    fs::create_directories(elsewhere);
    testsupport::WriteWholeFile(elsewhere / "App.ini", "[Common]\r\nCount=0\r\n\r\n");
    fs::create_directories(fs::path(IniPath()).parent_path());
    // A relative target is resolved from the folder that holds the link, so it leads from the
    // settings folder to its neighbour "dotfiles".
    fs::create_symlink("../dotfiles/App.ini", IniPath());
    LoadSettings();
    SetRule(5001, 5002, u"", u"", 255, false);
    SaveSettings();
    // The second save starts from the state the first one left. It would fail if the first had
    // replaced the link or if the program took its own write for a change made by someone else.
    SaveSettings();
    EXPECT_TRUE(fs::is_symlink(IniPath())) << "the link stays";
    EXPECT_EQ(testsupport::ReadWholeFile(elsewhere / "App.ini"),
              "[Common]\r\nCount=1\r\n\r\n[Rule0]\r\nPort1=5001\r\nPort2=5002\r\nHost1=\r\nHost2=\r\nColor=255\r\n"
              "AsHex=0\r\n\r\n");
    for (const auto& entry : fs::directory_iterator(elsewhere))
        EXPECT_EQ(entry.path().filename(), "App.ini") << "no temporary file stays behind";
}

// The middle section is empty, so rule 2 gets the default ports and can run; it must produce no
// line. The rules with bad ports stay in the registry, which is why the count is still 3.
TEST_F(SettingsTest, ARuleThatCannotRunIsJournalledWhenLoaded) {
    WriteIni("[Common]\r\nCount=3\r\n[Rule0]\r\nPort1=102136\r\n[Rule1]\r\n[Rule2]\r\nPort2=0\r\n");
    LoadSettings();
    ASSERT_EQ(Rules.Count(), 3);
    const auto red = Starting(TakeJournal(), "Правило ");
    ASSERT_EQ(red.size(), 2u);
    EXPECT_EQ(red[0].Color, ErrorColor);
    EXPECT_EQ(red[0].Text, "Правило 1, сокет 1: порт 102136 вне диапазона 1..65535, правило не работает");
    EXPECT_EQ(red[1].Text, "Правило 3, сокет 2: порт 0 вне диапазона 1..65535, правило не работает");
}

namespace {

// Writes a section with the same keys, order and line ends as a save does, so a text made of these
// sections comes back unchanged.
std::string RuleText(int index, int port1, int port2) {
    return "[Rule" + std::to_string(index) + "]\r\nPort1=" + std::to_string(port1) + "\r\nPort2=" + std::to_string(port2) +
           "\r\nHost1=\r\nHost2=\r\nColor=0\r\nAsHex=0\r\n\r\n";
}

// Its header, up to the first section, is 21 characters long: 8 for [Common], 7 for Count=3 and
// three line ends of 2. The cases below use substr(21) to put another header before the same
// rules, so that number depends on this text.
const std::string ThreeRules = "[Common]\r\nCount=3\r\n\r\n" + RuleText(0, 7001, 7002) + RuleText(1, 7011, 7012) +
                               RuleText(2, 7021, 7022);

}  // namespace

// A file that cannot be read to its end: the rules before the place it breaks off are loaded, one red line
// names the place, and the file is written by nothing (no save, no change, not at the end) until a reload
// has read it whole. Files that read as they always did are not touched by this.
TEST_F(SettingsTest, AFileThatCannotBeReadToItsEndIsReadAsFarAsItGoesAndNeverWritten) {
    const std::string twoRules = "[Common]\r\nCount=2\r\n\r\n" + RuleText(0, 7001, 7002) + RuleText(1, 7011, 7012);
    struct Case {
        const char* Name;
        std::string File;
        std::vector<std::int32_t> Ports1;  // Port1 of each rule loaded
        const char* Line;                  // the red line's text after "App.ini прочитан не полностью: "; null: none
    };
    // The cuts are made by searching, so "Port2=7022" plus 8 characters keeps "Port2=70": a valid
    // number, but a wrong port. That is why a missing line end inside a needed rule counts as a
    // break and the whole rule is dropped. A missing line end is harmless if the last section has
    // its six fields, or if the line belongs to no rule that Count covers.
    const Case cases[] = {
        {"a letter in Count", "[Common]\r\nCount=3O\r\n\r\n" + ThreeRules.substr(21), {},
         "Count=3O в разделе [Common] — не число, а разделы правил есть; загружено правил: 0"},
        {"a comment after Count", "[Common]\r\nCount=2 ; two rules\r\n\r\n" + twoRules.substr(21), {},
         "Count=2 ; two rules в разделе [Common] — не число, а разделы правил есть; загружено правил: 0"},
        {"no Count beside rule sections", "[Common]\r\nOther=1\r\n\r\n" + twoRules.substr(21), {},
         "в разделе [Common] нет Count, а разделы правил есть; загружено правил: 0"},
        {"cut inside a value", ThreeRules.substr(0, ThreeRules.find("Port2=7022") + 8), {7001, 7011},
         "файл обрывается в разделе [Rule2]: у последней строки «Port2=70» нет конца строки; загружено правил: 2"},
        {"cut inside a key", ThreeRules.substr(0, ThreeRules.find("Host1=", ThreeRules.find("[Rule1]")) + 3), {7001},
         "файл обрывается в разделе [Rule1]: у последней строки «Hos» нет конца строки; загружено правил: 1"},
        {"cut after a header", ThreeRules.substr(0, ThreeRules.find("[Rule2]") + 7), {7001, 7011},
         "файл обрывается в разделе [Rule2]: у последней строки «[Rule2]» нет конца строки; загружено правил: 2"},
        {"cut between sections", ThreeRules.substr(0, ThreeRules.find("[Rule2]")), {7001, 7011},
         "файл обрывается после раздела [Rule1]: Count=3, а раздела [Rule2] нет; загружено правил: 2"},
        // As they always read.
        {"Count abc without rule sections", "[Common]\r\nCount=abc\r\n", {}, nullptr},
        {"Count 3 without rule sections", "[Common]\r\nCount=3\r\n", {5001, 5001, 5001}, nullptr},
        {"Count -1 beside rule sections", "[Common]\r\nCount=-1\r\n[Rule0]\r\nPort1=1\r\n", {}, nullptr},
        {"a whole last section without its last line end (an editor that adds none)",
         twoRules.substr(0, twoRules.size() - 4), {7001, 7011}, nullptr},
        {"a last line without its end on a key of no rule", twoRules + "[Rule1]\r\nNote=written by hand", {7001, 7011}, nullptr},
        {"a last line without its end past Count", twoRules + "[Rule2]\r\nPort1=70", {7001, 7011}, nullptr},
        {"a last line without its end in [Common]", twoRules + "[Common]\r\nVersion=7", {7001, 7011}, nullptr},
        {"a rule section missing in the middle", "[Common]\r\nCount=3\r\n\r\n" + RuleText(0, 7001, 7002) + RuleText(2, 7021, 7022),
         {7001, 5001, 7021}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Rules.Clear();
        TakeJournal();
        WriteIni(c.File);
        LoadSettings();
        std::vector<std::int32_t> ports;
        for (std::int32_t i = 0; i < Rules.Count(); ++i) ports.push_back(Rules.At(i)->Port1);
        EXPECT_EQ(ports, c.Ports1);
        const std::vector<JournalLine> lines = TakeJournal();
        // For a file that counts as whole, four things must agree: no journal line, no stored
        // fault, a passing check and a save that goes through.
        if (c.Line == nullptr) {
            // The streamed part is evaluated only when the check fails, so front() is not called
            // on an empty vector.
            EXPECT_TRUE(lines.empty()) << lines.front().Text;
            EXPECT_TRUE(CurrentSettingsFault().Empty());
            EXPECT_NO_THROW(CheckSettingsWritable());
            EXPECT_NO_THROW(SaveSettings());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].Color, ErrorColor);
        EXPECT_EQ(lines[0].Text, std::string("App.ini прочитан не полностью: ") + c.Line +
                                     "; файл не будет перезаписан, пока его не исправят и не перечитают");
        // The check lets callers refuse before they touch the rules. ADD_FAILURE records the
        // missing exception and goes on, so the save is tested as well.
        try {
            CheckSettingsWritable();
            ADD_FAILURE() << "a change is allowed";
        } catch (const RefusedChange& e) {
            EXPECT_EQ(e.Code, "file-unreadable");
            EXPECT_NE(e.Reason.find(CurrentSettingsFault().Reason), std::string::npos) << e.Reason;
        }
        EXPECT_THROW(SaveSettings(), RefusedChange);
        // At exit there is nobody to show an exception to the caller for, so the outcome comes
        // back as a value. Kept means nothing was written anywhere, because the rules in memory
        // are known to be incomplete.
        EXPECT_EQ(SaveSettingsAtExit().Result, ExitSave::Kind::Kept);
        EXPECT_EQ(testsupport::ReadWholeFile(IniPath()), c.File) << "the file stays as the operator left it";
        EXPECT_EQ(std::distance(fs::directory_iterator(Folder()), fs::directory_iterator()), 1) << "nothing beside it";
    }
}

// The settings read never write over a file changed on disk since: a change is refused before it is made,
// and the save at the window's end writes the rules beside the operator's file instead.
TEST_F(SettingsTest, AFileChangedOnDiskIsNeverWrittenOver) {
    const struct {
        const char* Name;
        // Acts on the file between the load and the save, as another program or the operator
        // would.
        std::function<void(const fs::path&)> Meanwhile;
        bool Changed;
    } cases[] = {
        {"edited in place", [](const fs::path& p) { testsupport::WriteWholeFile(p, TwoRules + "[Note]\r\nBy=hand\r\n"); }, true},
        {"replaced by a rename",
         [](const fs::path& p) {
             testsupport::WriteWholeFile(p.string() + ".new", ThreeRules);
             fs::rename(p.string() + ".new", p);
         },
         true},
        {"moved away", [](const fs::path& p) { fs::rename(p, p.string() + ".old"); }, true},
        {"written again with the same bytes", [](const fs::path& p) { testsupport::WriteWholeFile(p, TwoRules); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::error_code ec;
        fs::remove_all(Folder(), ec);
        Rules.Clear();
        WriteIni(TwoRules);
        LoadSettings();
        ASSERT_EQ(Rules.Count(), 2);
        c.Meanwhile(IniPath());
        const bool existed = fs::exists(IniPath());
        const std::string operatorFile = testsupport::ReadWholeFile(IniPath());
        // Marks the rules in memory, so that they can be told apart from both the loaded file and
        // whatever the row put in its place.
        Rules.At(0)->Port1 = 9001;  // a change made before the refusal could be seen
        // The row with the same bytes shows that content decides: the file has been written again
        // since the load, yet it still counts as unchanged and may be saved over.
        if (!c.Changed) {
            EXPECT_NO_THROW(CheckSettingsWritable());
            EXPECT_EQ(SaveSettingsAtExit().Result, ExitSave::Kind::Saved);
            EXPECT_NE(testsupport::ReadWholeFile(IniPath()).find("Port1=9001"), std::string::npos);
            continue;
        }
        try {
            CheckSettingsWritable();
            ADD_FAILURE() << "a change is allowed";
        } catch (const RefusedChange& e) {
            EXPECT_EQ(e.Code, "file-changed");
            EXPECT_EQ(e.Reason, "App.ini changed on disk; reload it first");
        }
        try {
            SaveSettings();
            ADD_FAILURE() << "saved over the operator's file";
        } catch (const RefusedChange& e) {
            EXPECT_EQ(e.Code, "file-changed");
        }
        // In contrast to a file read in part, the rules in memory are complete here, so the save
        // at exit keeps them under another name. For the file that was moved away, App.ini must
        // not reappear.
        const ExitSave exit = SaveSettingsAtExit();
        EXPECT_EQ(exit.Result, ExitSave::Kind::Beside);
        EXPECT_EQ(fs::exists(IniPath()), existed);
        EXPECT_EQ(testsupport::ReadWholeFile(IniPath()), operatorFile) << "the operator's file stays";
        const std::string beside = fs::path(exit.Path.ToUtf8()).filename().string();
        EXPECT_TRUE(std::regex_match(beside, std::regex("App\\.ini\\.unsaved-[0-9]{8}-[0-9]{6}"))) << beside;
        EXPECT_EQ(fs::path(exit.Path.ToUtf8()).parent_path(), Folder());
        // Reads the file beside it with the normal reader, so the check covers that it can be used
        // as settings and not just that it exists. Port 9001 shows that the change made in memory
        // was saved.
        TMemIniFile unsaved(exit.Path);
        EXPECT_EQ(ReadRuleCount(unsaved), 2);
        EXPECT_EQ(ReadRuleRecord(unsaved, 0).Port1, 9001) << "the rules as this process held them";
        EXPECT_EQ(ReadRuleRecord(unsaved, 1).Port1, 6001);
        // A second end within the same second does not write over the first file beside it.
        const ExitSave again = SaveSettingsAtExit();
        EXPECT_NE(again.Path, exit.Path);
        EXPECT_TRUE(fs::exists(exit.Path.ToUtf8()));
    }
}

// No more rules than the file keeps: at the start the first MaxStoredRules are loaded and the file is not
// written; the editor's apply appends none past it (a replace still works).
TEST_F(SettingsTest, TheRuleLimitHoldsAtTheStartAndInTheEditor) {
    // One more than the limit. All the rules come from missing sections, so they are identical
    // default rules with Port1 at 5001, which the replace below relies on.
    WriteIni("[Common]\r\nCount=" + std::to_string(MaxStoredRules + 1) + "\r\n");
    LoadSettings();
    EXPECT_EQ(Rules.Count(), MaxStoredRules);
    const std::vector<JournalLine> red = Starting(TakeJournal(), "App.ini");
    ASSERT_EQ(red.size(), 1u);
    EXPECT_EQ(red[0].Text, "App.ini прочитан не полностью: Count=10001 больше предела в 10000 правил; загружено правил: "
                           "10000; файл не будет перезаписан, пока его не исправят и не перечитают");
    EXPECT_THROW(SaveSettings(), RefusedChange);

    EditorRule editor;
    editor.Port1 = 6001;
    editor.Port2 = 6002;
    // The limit is checked before the rule is appended, and the unchanged count after the
    // exception confirms it.
    try {
        ApplyEditorRule(editor);
        ADD_FAILURE() << "the rule past the limit was added";
    } catch (const RefusedChange& e) {
        EXPECT_EQ(e.Code, "too-many-rules");
        EXPECT_EQ(e.Message.ToUtf8(), "Правил уже 10000 — больше App.ini не хранит; правило не добавлено");
    }
    EXPECT_EQ(Rules.Count(), MaxStoredRules);
    editor.Port1 = 5001;  // shares socket 1 with the first rule: replaced, nothing added
    // Several rules have the same socket 1; index 0 shows that the first match is the one
    // replaced. The count stays at the limit, so a full registry can still be edited.
    EXPECT_EQ(ApplyEditorRule(editor).Index, 0);
    EXPECT_EQ(Rules.Count(), MaxStoredRules);
    EXPECT_EQ(Rules.At(0)->Port2, 6002);
}

// Control characters written into App.ini by hand: a host with one gets the one red line of a rule that
// cannot run, a name with one the line of an unreadable value; neither line holds the character itself,
// and the file is written back as it was.
TEST_F(SettingsTest, ControlCharactersFromTheFileReachNoJournalLineAndStopTheRule) {
    const std::string text = "[Common]\r\nCount=2\r\n\r\n"
                             "[Rule0]\r\nPort1=5001\r\nPort2=502\r\nHost1=\r\nHost2=plc\x1b]0;owned\x07\r\nColor=0\r\n"
                             "AsHex=0\r\n\r\n"
                             "[Rule1]\r\nPort1=6001\r\nPort2=6002\r\nHost1=\r\nHost2=\r\nColor=0\r\nAsHex=0\r\n"
                             "Name=pump\x1b[2J\r\n\r\n";
    WriteIni(text);
    LoadSettings();
    ASSERT_EQ(Rules.Count(), 2);
    // The two faults weigh differently. A bad host leaves nowhere to connect to and stops rule 1,
    // while a bad name is dropped to its default and rule 2 can run.
    EXPECT_FALSE(RuleRunnable(*Rules.At(0)));
    EXPECT_TRUE(RuleRunnable(*Rules.At(1)));
    EXPECT_TRUE(Rules.At(1)->Options.Name.IsEmpty());
    const std::vector<JournalLine> lines = TakeJournal();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].Text, "Правило 1, сокет 2: в адресе сервера управляющий символ (код 1B), правило не работает");
    // The journal shows U+241B, the visible symbol for ESC, in place of the character itself. A
    // terminal or log viewer would act on a raw ESC, so the text must be made harmless before it
    // is queued.
    EXPECT_EQ(lines[1].Text, "Правило 2: значение Name=pump\u241b[2J не прочитано, взято значение по умолчанию");
    for (const JournalLine& line : lines) {
        EXPECT_EQ(line.Color, ErrorColor);
        EXPECT_EQ(line.Text.find('\x1b'), std::string::npos);
    }
    // Saving is allowed, as the file was read to its end. The raw characters go back to the file
    // unchanged; the replacement is for display and must not leak into the stored values.
    SaveSettings();
    EXPECT_EQ(testsupport::ReadWholeFile(IniPath()), text);
}
