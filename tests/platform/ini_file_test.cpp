// The in-memory INI file: reading, changing, writing back and replacing the file on disk.
#include "Files.h"
#include "TMemIniFile.h"

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Exception.h"

namespace fs = std::filesystem;

namespace {

std::string Utf8(const MString& s) { return s.ToUtf8(); }

// A fresh folder per test, removed afterwards.
class TempFolder : public testsupport::TempFolder {
public:
    TempFolder() : testsupport::TempFolder("pairlane-ini") {}
    MString File(const char* name) const { return MString::FromUtf8((Path / name).string()); }
};

}  // namespace

// Every lookup form against one small file: names without regard to case, numbers in three notations,
// defaults for what is missing or not a number, and the lines that are not keys.
TEST(IniRead, LookupsAgainstOneFile) {
    const std::string text =
        "key=outside any section\r\n"
        "[Common]\r\n"
        "Count=2\r\n"
        "  Spaced  =  padded value  \r\n"
        "Equals=a=b=c\r\n"
        "Empty=\r\n"
        "; Commented=7\r\n"
        "just words\r\n"
        "Dup=first\r\n"
        "Dup=second\n"
        "[rule0]\n"
        "Port1=0x1389\r"
        "Port2=$1389\r"
        "Port3=0X1389\n"
        "Neg=-12\n"
        "Big=2147483648\n"
        "HexAll=$FFFFFFFF\n"
        "Word=abc\n"
        "Trail=12 x\n"
        "AsHex=2\n"
        "Off=0\n"
        "\n"
        "[Common]\n"
        "Count=99\n"
        "Hidden=yes\n";
    TMemIniFile ini(u"", text);

    struct Case {
        const char16_t* Section;
        const char16_t* Key;
        std::int32_t Int;     // ReadInteger with default -7
        const char* Str;      // ReadString with default "<none>"
    };
    const Case cases[] = {
        {u"Common", u"Count", 2, "2"},
        {u"COMMON", u"count", 2, "2"},                 // names match without regard to case
        {u"Common", u"Spaced", -7, "padded value"},     // blanks around names and values dropped
        {u"Common", u"Equals", -7, "a=b=c"},            // the value starts after the first '='
        {u"Common", u"Empty", -7, ""},
        {u"Common", u"; Commented", -7, "<none>"},      // a comment is no key
        {u"Common", u"Commented", -7, "<none>"},
        {u"Common", u"just words", -7, "<none>"},
        {u"Common", u"Dup", -7, "first"},               // the first of two equal keys
        {u"Common", u"Hidden", -7, "<none>"},           // a repeated section is not searched
        {u"Common", u"Missing", -7, "<none>"},
        {u"Nowhere", u"Count", -7, "<none>"},
        {u"", u"key", -7, "<none>"},                    // keys before the first section belong to none
        {u"Rule0", u"Port1", 5001, "0x1389"},
        {u"Rule0", u"Port2", 5001, "$1389"},
        {u"Rule0", u"Port3", 5001, "0X1389"},
        {u"Rule0", u"Neg", -12, "-12"},
        {u"Rule0", u"Big", -7, "2147483648"},           // out of range: the default
        {u"Rule0", u"HexAll", -1, "$FFFFFFFF"},         // hexadecimal is the 32-bit pattern
        {u"Rule0", u"Word", -7, "abc"},
        {u"Rule0", u"Trail", -7, "12 x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(MString(c.Section)) + "/" + Utf8(MString(c.Key)));
        EXPECT_EQ(ini.ReadInteger(c.Section, c.Key, -7), c.Int);
        EXPECT_EQ(Utf8(ini.ReadString(c.Section, c.Key, u"<none>")), c.Str);
    }
    EXPECT_TRUE(ini.ReadBool(u"Rule0", u"AsHex", false));
    EXPECT_FALSE(ini.ReadBool(u"Rule0", u"Off", true));
    EXPECT_TRUE(ini.ReadBool(u"Rule0", u"Word", true));
    EXPECT_FALSE(ini.ReadBool(u"Rule0", u"Missing", false));

    ASSERT_EQ(ini.ReadSections().size(), 3u);
    EXPECT_EQ(Utf8(ini.ReadSections()[1]), "rule0");
    const auto keys = ini.ReadSection(u"common");
    ASSERT_EQ(keys.size(), 6u);
    EXPECT_EQ(Utf8(keys[1]), "Spaced");
}

TEST(IniRead, Utf8TextAndOddBytes) {
    using namespace std::string_literals;
    const std::string text = "[Хост]\r\nИмя=сервер\r\nNul=a\0b\r\nBad=\xFF\xFEx\r\n"s;
    TMemIniFile ini(u"", text);
    EXPECT_EQ(ini.ReadString(u"Хост", u"Имя", u""), MString(u"сервер"));
    EXPECT_EQ(ini.ReadString(u"Хост", u"Nul", u"").Length(), 3);
    EXPECT_EQ(ini.ReadString(u"Хост", u"Bad", u""), MString(u"\uFFFD\uFFFDx"));
    // Unknown bytes go back to the file as they came.
    EXPECT_EQ(ini.GetText(), text + "\r\n");
}

// Text in, changes applied, exact text out.
TEST(IniWrite, TextAfterChanges) {
    struct Change {
        const char16_t* Section;
        const char16_t* Key;
        const char* Value;
    };
    struct Case {
        const char* Name;
        std::string In;
        std::vector<Change> Changes;
        std::string Out;
    };
    const Case cases[] = {
        {"new file: sections and keys in the order written", "",
         {{u"Common", u"Count", "1"}, {u"Rule0", u"Port1", "5001"}, {u"Rule0", u"Host1", ""}, {u"Common", u"Extra", "x"}},
         "[Common]\r\nCount=1\r\nExtra=x\r\n\r\n[Rule0]\r\nPort1=5001\r\nHost1=\r\n\r\n"},
        {"a value is replaced where it stands, the key spelt as written", "[common]\nA=1\ncount = 3\nB=2\n",
         {{u"Common", u"Count", "4"}},
         "[common]\r\nA=1\r\nCount=4\r\nB=2\r\n\r\n"},
        {"a new key goes to the end of its section, not of the file", "[One]\nA=1\n[Two]\nB=2\n",
         {{u"One", u"C", "3"}, {u"Two", u"D", "4"}, {u"One", u"E", "5"}},
         "[One]\r\nA=1\r\nC=3\r\nE=5\r\n\r\n[Two]\r\nB=2\r\nD=4\r\n\r\n"},
        {"unknown sections, keys, comments and text survive", "; head\nloose=1\n[X]\n;c\nq\nk=v\n\n\n[Y]\nz=1\n",
         {{u"Y", u"z", "2"}},
         "; head\r\nloose=1\r\n\r\n[X]\r\n;c\r\nq\r\nk=v\r\n\r\n[Y]\r\nz=2\r\n\r\n"},
        {"a byte-order mark is kept", "\xEF\xBB\xBF[A]\r\nk=1\r\n",
         {{u"A", u"k", "2"}},
         "\xEF\xBB\xBF[A]\r\nk=2\r\n\r\n"},
        {"only the first of two equal keys changes", "[A]\nk=1\nK=2\n",
         {{u"a", u"k", "3"}},
         "[A]\r\nk=3\r\nK=2\r\n\r\n"},
        {"a repeated section: the first one changes, both are kept", "[A]\nk=1\n[B]\n[a]\nk=2\n",
         {{u"A", u"k", "3"}, {u"A", u"n", "4"}},
         "[A]\r\nk=3\r\nn=4\r\n\r\n[B]\r\n\r\n[a]\r\nk=2\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TMemIniFile ini(u"", c.In);
        for (const Change& ch : c.Changes) ini.WriteString(ch.Section, ch.Key, MString::FromUtf8(ch.Value));
        EXPECT_EQ(ini.GetText(), c.Out);
        // What is written reads back the same and writes the same text again.
        TMemIniFile again(u"", ini.GetText());
        EXPECT_EQ(again.GetText(), c.Out);
        for (const Change& ch : c.Changes)
            EXPECT_EQ(Utf8(again.ReadString(ch.Section, ch.Key, u"<none>")), ch.Value);
    }
}

// A line break in a value (or a name) would begin lines of its own in the file: a second [Common] section,
// a Count of its own. Such a write is refused and the copy stays as it was; other control characters stay
// within their line and round-trip.
TEST(IniWrite, LineBreaksCannotBeWrittenAnythingElseRoundTrips) {
    const std::string before = "[Common]\r\nCount=1\r\n\r\n[Rule0]\r\nHost2=plc\r\n\r\n";
    const struct {
        const char* Name;
        const char16_t* Section;
        const char16_t* Key;
        const char16_t* Value;
    } refused[] = {
        {"CR LF in a value", u"Rule0", u"Host2", u"plc\r\n[Common]\r\nCount=0"},
        {"a lone LF", u"Rule0", u"Host2", u"a\nb"},
        {"a lone CR", u"Rule0", u"Host2", u"a\rb"},
        {"a line break in a key", u"Rule0", u"Ho\nst2", u"x"},
        {"a line break in a section's name", u"Rule0]\r\n[Common", u"Count", u"7"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Name);
        TMemIniFile ini(u"", before);
        EXPECT_THROW(ini.WriteString(c.Section, c.Key, c.Value), Exception);
        EXPECT_EQ(ini.GetText(), before);
    }
    TMemIniFile ini(u"", before);
    const MString odd(std::u16string_view(u"a\x1b[2J\tb\0c\u009b", 10));
    ini.WriteString(u"Rule0", u"Host2", odd);
    TMemIniFile again(u"", ini.GetText());
    EXPECT_EQ(again.ReadString(u"Rule0", u"Host2", u"?").Str(), odd.Str());
    EXPECT_EQ(again.ReadSections().size(), 2u);
}

TEST(IniWrite, NumbersAndFlagsAreWrittenInDecimal) {
    TMemIniFile ini(u"", "[A]\nPort=$1389\nFlag=2\n");
    ini.WriteInteger(u"A", u"Port", ini.ReadInteger(u"A", u"Port", 0));
    ini.WriteBool(u"A", u"Flag", ini.ReadBool(u"A", u"Flag", false));
    ini.WriteInteger(u"A", u"Neg", -16777216);
    ini.WriteBool(u"A", u"Off", false);
    EXPECT_EQ(ini.GetText(), "[A]\r\nPort=5001\r\nFlag=1\r\nNeg=-16777216\r\nOff=0\r\n\r\n");
}

// Saving again and again must not let the in-memory copy grow without end.
TEST(IniWrite, RepeatedChangesKeepTheCopySmall) {
    TMemIniFile ini(u"", "[A]\nk=0\n");
    for (int i = 0; i < 200000; ++i) ini.WriteInteger(u"A", u"k", i % 2 == 0 ? 123456789 : -123456789);
    for (int i = 0; i < 50; ++i) ini.WriteInteger(u"B", MString(std::int64_t{i}), i);
    EXPECT_EQ(ini.ReadInteger(u"A", u"k", 0), -123456789);
    EXPECT_EQ(ini.ReadInteger(u"B", u"49", 0), 49);
    // The copy is compacted when half of it is dead; the exact size is not the point, the bound is.
    EXPECT_LT(ini.GetText().size(), 1000u);
}

class IniFileOnDisk : public ::testing::Test {
protected:
    TempFolder Folder;
};

TEST_F(IniFileOnDisk, MissingFileGivesAnEmptyCopyAndUpdateCreatesIt) {
    TMemIniFile ini(Folder.File("App.ini"));
    EXPECT_TRUE(ini.ReadSections().empty());
    EXPECT_EQ(ini.ReadInteger(u"Common", u"Count", 0), 0);
    ini.WriteInteger(u"Common", u"Count", 0);
    ini.UpdateFile();
    EXPECT_EQ(testsupport::ReadWholeFile(Folder.Path / "App.ini"), "[Common]\r\nCount=0\r\n\r\n");
    EXPECT_FALSE(fs::exists(Folder.Path / "App.ini.tmp"));
}

TEST_F(IniFileOnDisk, ReadsTheFileOnceAndReplacesItWhole) {
    testsupport::WriteWholeFile(Folder.Path / "App.ini", "\xEF\xBB\xBF[Common]\nCount=1\nOther=kept\n");
    TMemIniFile ini(Folder.File("App.ini"));
    // A change on disk after the read is not seen and is overwritten.
    testsupport::WriteWholeFile(Folder.Path / "App.ini", "[Common]\nCount=5\n");
    EXPECT_EQ(ini.ReadInteger(u"Common", u"Count", 0), 1);
    ini.WriteInteger(u"Common", u"Count", 2);
    ini.UpdateFile();
    EXPECT_EQ(testsupport::ReadWholeFile(Folder.Path / "App.ini"), "\xEF\xBB\xBF[Common]\r\nCount=2\r\nOther=kept\r\n\r\n");
}

TEST_F(IniFileOnDisk, ReplacementKeepsTheAccessRights) {
    testsupport::WriteWholeFile(Folder.Path / "App.ini", "[A]\n");
    ::chmod((Folder.Path / "App.ini").c_str(), 0600);
    TMemIniFile ini(Folder.File("App.ini"));
    ini.WriteString(u"A", u"k", u"v");
    ini.UpdateFile();
    struct stat st {};
    ASSERT_EQ(::stat((Folder.Path / "App.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IniFileOnDisk, TemporaryFilesOfDeadProcessesAreRemovedAndOthersKept) {
    // A process that has ended: a child that has been waited for.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    const std::string deadTemp = "App.ini.tmp." + std::to_string(dead) + ".0";
    const std::string liveTemp = "App.ini.tmp." + std::to_string(::getppid()) + ".3";  // a process still there
    testsupport::WriteWholeFile(Folder.Path / "App.ini.tmp", std::string(100000, 'x'));  // the fixed name of earlier versions
    testsupport::WriteWholeFile(Folder.Path / deadTemp, "half");
    testsupport::WriteWholeFile(Folder.Path / liveTemp, "being written");
    testsupport::WriteWholeFile(Folder.Path / "Other.ini.tmp.1.0", "another file's");
    TMemIniFile ini(Folder.File("App.ini"));
    ini.WriteString(u"A", u"k", u"v");
    ini.UpdateFile();
    EXPECT_EQ(testsupport::ReadWholeFile(Folder.Path / "App.ini"), "[A]\r\nk=v\r\n\r\n");
    EXPECT_FALSE(fs::exists(Folder.Path / "App.ini.tmp"));
    EXPECT_FALSE(fs::exists(Folder.Path / deadTemp));
    EXPECT_TRUE(fs::exists(Folder.Path / liveTemp)) << "another running program's save is not touched";
    EXPECT_TRUE(fs::exists(Folder.Path / "Other.ini.tmp.1.0"));
}

TEST_F(IniFileOnDisk, SavesFromTwoProcessesAtOnceNeverShareATemporaryFile) {
    // Two processes save different texts into one file as fast as they can; every state of the file
    // is one of the two whole texts, and both finish without an error.
    const std::string path = (Folder.Path / "App.ini").string();
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        if (children[c] == 0) {
            try {
                TMemIniFile ini(MString::FromUtf8(path), "");
                ini.WriteString(u"Writer", u"Name", c == 0 ? u"first" : u"second");
                ini.WriteString(u"Writer", u"Pad", MString::FromUtf8(std::string(20000, c == 0 ? 'a' : 'b')));
                for (int i = 0; i < 200; ++i) ini.UpdateFile();
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        ASSERT_GT(children[c], 0);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed";
    }
    TMemIniFile read(Folder.File("App.ini"));
    const MString name = read.ReadString(u"Writer", u"Name", u"");
    ASSERT_TRUE(name.ToUtf8() == "first" || name.ToUtf8() == "second");
    EXPECT_EQ(read.ReadString(u"Writer", u"Pad", u"").ToUtf8(), std::string(20000, name.ToUtf8() == "first" ? 'a' : 'b'));
    for (const auto& entry : fs::directory_iterator(Folder.Path))
        EXPECT_EQ(entry.path().filename(), "App.ini") << "no temporary file stays behind";
}

TEST_F(IniFileOnDisk, Utf16FilesRoundTripByteForByte) {
    // "[Общие]" and a key, little- and big-endian, with an unpaired surrogate that must survive as well.
    const std::u16string text = u"[Общие]\r\nКлюч=значение\r\nodd=\xD800x\r\n\r\n[Common]\r\nCount=0\r\n\r\n";
    for (const bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "BE" : "LE");
        std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        for (char16_t c : text) {
            const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
            bytes += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
        }
        testsupport::WriteWholeFile(Folder.Path / "App.ini", bytes);
        TMemIniFile ini(Folder.File("App.ini"));
        EXPECT_EQ(ini.ReadString(u"Общие", u"Ключ", u"").ToUtf8(), "значение");
        EXPECT_EQ(ini.ReadInteger(u"Common", u"Count", -1), 0);
        ini.UpdateFile();
        EXPECT_EQ(testsupport::ReadWholeFile(Folder.Path / "App.ini"), bytes);
        ini.WriteInteger(u"Common", u"Count", 1);
        EXPECT_EQ(ini.GetText().substr(0, 2), bigEndian ? "\xFE\xFF" : "\xFF\xFE");
        TMemIniFile again(u"", ini.GetText());
        EXPECT_EQ(again.ReadInteger(u"Common", u"Count", -1), 1);
        EXPECT_EQ(again.GetText(), ini.GetText());
    }
}

TEST_F(IniFileOnDisk, FailuresRaiseAndKeepTheCopy) {
    // A file that is a folder cannot be read.
    fs::create_directory(Folder.Path / "Dir.ini");
    EXPECT_THROW(TMemIniFile ini(Folder.File("Dir.ini")), Exception);

    // Its folder gone: the save raises with the path in the message, and a later save writes everything.
    fs::create_directory(Folder.Path / "sub");
    TMemIniFile ini(MString::FromUtf8((Folder.Path / "sub" / "App.ini").string()));
    fs::remove(Folder.Path / "sub");
    ini.WriteInteger(u"Common", u"Count", 3);
    try {
        ini.UpdateFile();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("sub/App.ini"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ini.ReadInteger(u"Common", u"Count", 0), 3);
    fs::create_directory(Folder.Path / "sub");
    ini.UpdateFile();
    EXPECT_EQ(testsupport::ReadWholeFile(Folder.Path / "sub" / "App.ini"), "[Common]\r\nCount=3\r\n\r\n");

    // The name taken by a folder: the rename fails and the temporary file does not stay behind.
    TMemIniFile blocked(Folder.File("Dir.ini"), "");
    blocked.WriteString(u"A", u"k", u"v");
    EXPECT_THROW(blocked.UpdateFile(), Exception);
    EXPECT_FALSE(fs::exists(Folder.Path / "Dir.ini.tmp"));
    EXPECT_TRUE(fs::is_directory(Folder.Path / "Dir.ini"));

    // No write access (meaningless for root, who may write anywhere).
    if (::geteuid() != 0) {
        fs::permissions(Folder.Path / "sub", fs::perms::owner_read | fs::perms::owner_exec);
        ini.WriteInteger(u"Common", u"Count", 4);
        EXPECT_THROW(ini.UpdateFile(), Exception);
        EXPECT_EQ(testsupport::ReadWholeFile(Folder.Path / "sub" / "App.ini"), "[Common]\r\nCount=3\r\n\r\n");
    }
}

// How the text read ended, for telling a file cut short from one written whole.
TEST(IniRead, TheEndOfTheTextRead) {
    const struct {
        const char* Name;
        std::string Text;
        bool Open;
        const char* Line;
        const char* Section;
    } cases[] = {
        {"ended by CR LF", "[A]\r\nk=v\r\n", false, "", ""},
        {"ended by a lone LF", "[A]\nk=v\n", false, "", ""},
        {"blanks after the last line end", "[A]\r\nk=v\r\n  \t", false, "", ""},
        {"empty", "", false, "", ""},
        {"a mark alone", "\xEF\xBB\xBF", false, "", ""},
        {"a mark after a line end, then a header", "\r\n\xEF\xBB\xBF[Rule0]", true, "[Rule0]", "Rule0"},
        {"cut in a value", "[A]\r\nk=v\r\n[Rule1]\r\nPort2=50", true, "Port2=50", "Rule1"},
        {"cut in a key", "[Rule0]\r\nPort1=1\r\nHos", true, "Hos", "Rule0"},
        {"cut after a header", "[Rule0]\r\nPort1=1\r\n[Rule1]", true, "[Rule1]", "Rule1"},
        {"cut inside a header", "[Rule0]\r\nPort1=1\r\n[Rul", true, "[Rul", "Rule0"},
        {"before any header", "k=v", true, "k=v", ""},
        {"a long last line", "[B]\r\nLine=" + std::string(100, 'x'), true, nullptr, "B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TMemIniFile ini(u"", c.Text);
        EXPECT_EQ(ini.ReadEnd().Open, c.Open);
        if (c.Line) EXPECT_EQ(ini.ReadEnd().Line, c.Line);
        else EXPECT_EQ(ini.ReadEnd().Line, "Line=" + std::string(59, 'x')) << "the line's first 64 bytes";
        EXPECT_EQ(ini.ReadEnd().Section, c.Section);
    }
    // A UTF-16 file is looked at in its text, not its bytes.
    const std::u16string cut = u"[Rule0]\r\nPort1=50";
    std::string bytes = "\xFF\xFE";
    for (char16_t ch : cut) bytes += std::string{static_cast<char>(ch & 0xFF), static_cast<char>(ch >> 8)};
    TMemIniFile wide(u"", bytes);
    EXPECT_TRUE(wide.ReadEnd().Open);
    EXPECT_EQ(wide.ReadEnd().Line, "Port1=50");
    bytes += std::string("\r\0\n\0", 4);
    EXPECT_FALSE(TMemIniFile(u"", bytes).ReadEnd().Open);
}

// The save that never writes over another program's file: what it does after each thing another program
// may have done to the file since it was read.
TEST_F(IniFileOnDisk, UpdateIfUnchangedLeavesAFileChangedSinceItWasRead) {
    const fs::path path = Folder.Path / "App.ini";
    const std::string before = "[Common]\r\nCount=1\r\n\r\n";
    const std::string operatorText = "[Common]\r\nCount=2\r\n\r\n";  // the same size, other bytes
    const struct {
        const char* Name;
        bool ExistsBefore;
        std::function<void()> Meanwhile;
        bool Written;
    } cases[] = {
        {"nothing happened", true, [] {}, true},
        {"changed in place", true, [&] { testsupport::WriteWholeFile(path, operatorText); }, false},
        {"replaced by a rename", true,
         [&] {
             testsupport::WriteWholeFile(Folder.Path / "new.ini", operatorText);
             fs::rename(Folder.Path / "new.ini", path);
         },
         false},
        {"removed", true, [&] { fs::remove(path); }, false},
        {"touched, the same bytes", true,
         [&] {
             ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
             testsupport::WriteWholeFile(path, before);
         },
         true},
        {"missing, and made meanwhile", false, [&] { testsupport::WriteWholeFile(path, operatorText); }, false},
        {"missing, and still missing", false, [] {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove(path);
        if (c.ExistsBefore) testsupport::WriteWholeFile(path, before);
        TMemIniFile ini(Folder.File("App.ini"));
        EXPECT_EQ(ini.Stamp().Exists, c.ExistsBefore);
        EXPECT_FALSE(ini.ChangedOnDisk());
        c.Meanwhile();
        const bool existed = fs::exists(path);
        const std::string onDisk = testsupport::ReadWholeFile(path);
        EXPECT_EQ(ini.ChangedOnDisk(), !c.Written);
        ini.WriteString(u"Common", u"Saved", u"1");
        EXPECT_EQ(ini.UpdateFileIfUnchanged(), c.Written);
        if (c.Written) {
            EXPECT_EQ(testsupport::ReadWholeFile(path), ini.GetText());
            EXPECT_FALSE(ini.ChangedOnDisk()) << "the stamp is the new file's";
            ini.WriteString(u"Common", u"Saved", u"2");
            EXPECT_TRUE(ini.UpdateFileIfUnchanged()) << "the next save finds its own file";
        } else {
            EXPECT_EQ(fs::exists(path), existed);
            EXPECT_EQ(testsupport::ReadWholeFile(path), onDisk) << "the other program's file stays as it was";
            EXPECT_FALSE(ini.UpdateFileIfUnchanged()) << "and so it stays for every later save";
        }
        for (const auto& entry : fs::directory_iterator(Folder.Path))
            EXPECT_EQ(entry.path().filename(), "App.ini") << "no temporary file stays behind";
    }
}

TEST_F(IniFileOnDisk, UpdateIfUnchangedSavesThroughALink) {
    fs::create_directory(Folder.Path / "elsewhere");
    testsupport::WriteWholeFile(Folder.Path / "elsewhere" / "App.ini", "[A]\r\n");
    fs::create_symlink("elsewhere/App.ini", Folder.Path / "App.ini");
    TMemIniFile ini(Folder.File("App.ini"));
    ini.WriteString(u"A", u"k", u"v");
    ASSERT_TRUE(ini.UpdateFileIfUnchanged());
    EXPECT_TRUE(fs::is_symlink(Folder.Path / "App.ini"));
    EXPECT_EQ(testsupport::ReadWholeFile(Folder.Path / "elsewhere" / "App.ini"), "[A]\r\nk=v\r\n\r\n");
    testsupport::WriteWholeFile(Folder.Path / "elsewhere" / "App.ini", "[B]\r\n");
    EXPECT_FALSE(ini.UpdateFileIfUnchanged()) << "a change of the link's target counts";
    EXPECT_EQ(testsupport::ReadWholeFile(Folder.Path / "elsewhere" / "App.ini"), "[B]\r\n");
}

// Another process renames new versions over the file as fast as it can while this one reads it and saves
// its own change after each reading. Before each version, the other process checks that the file holds
// its last version, or a save of this process that had read that version: a save that wrote over a
// version it had not read would stay there. (While a save checks what it exchanged, its own file stands
// for a moment, so the check looks again for a while before it fails.)
TEST_F(IniFileOnDisk, SavesRacingRenamesNeverWriteOverAVersionTheyDidNotRead) {
    const std::string path = (Folder.Path / "App.ini").string();
    auto version = [](int k) {
        return "[Operator]\r\nVersion=" + std::to_string(k) + "\r\nPad=" + std::string(static_cast<std::size_t>(k % 7) * 100, 'o') +
               "\r\n\r\n";
    };
    testsupport::WriteWholeFile(path, version(0));
    constexpr int Versions = 300;
    const pid_t child = ::fork();
    if (child == 0) {
        std::srand(7);
        for (int k = 1; k <= Versions; ++k) {
            bool found = false;
            for (int look = 0; look < 200 && !found; ++look) {
                TMemIniFile now(MString::FromUtf8(path));
                found = now.ReadInteger(u"Operator", u"Version", -1) == k - 1;
                if (!found) ::usleep(500);
            }
            if (!found) ::_exit(10);
            const std::string temp = path + ".operator";
            testsupport::WriteWholeFile(temp, version(k));
            if (::rename(temp.c_str(), path.c_str()) != 0) ::_exit(11);
            ::usleep(static_cast<useconds_t>(std::rand() % 2000));
        }
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int saved = 0, refused = 0, status = 0;
    for (int round = 0; round < 100000; ++round) {
        if (::waitpid(child, &status, WNOHANG) == child) break;
        TMemIniFile ini(MString::FromUtf8(path));
        ini.WriteString(u"Program", u"Round", MString(std::int64_t{round}));
        if (ini.UpdateFileIfUnchanged()) ++saved;
        else ++refused;
    }
    if (!WIFEXITED(status)) ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the other process found a version lost (status " << WEXITSTATUS(status) << ")";
    TMemIniFile last(MString::FromUtf8(path));
    EXPECT_EQ(last.ReadInteger(u"Operator", u"Version", -1), Versions);
    EXPECT_GT(saved, 0);
    std::printf("[ figures ] %d versions renamed in: %d saves written, %d refused\n", Versions, saved, refused);
}
