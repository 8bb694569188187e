// The RTF writer: escapes, Unicode, control characters, colour table and colour switches, files.
#include "Files.h"
#include "RichText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "Exception.h"
#include "RtfTestReader.h"

namespace {

// Colours keep red in the low byte and blue in the third, so 0x0000FF comes out as \red255. The
// tests turn runs into a document with RtfDocument and check it twice: literally, by cutting out
// the colour table or the body, and by parsing it back and comparing with the normalised input.
// The second check catches output that looks right but reads differently. The file tests then
// compare what is on disk with the same in-memory document.
constexpr TColor Red = 0x0000FF, Green = 0x00FF00, Blue = 0xFF0000;

// The document body: what follows the font size word of the header, up to the closing brace.
std::string Body(const std::string& doc) {
    std::size_t at = doc.find("\\fs16 ");
    // The last brace closes the document. Searching from the end matters because the body may
    // contain escaped braces of its own.
    std::size_t end = doc.rfind('}');
    if (at == std::string::npos || end == std::string::npos) return "<no body>";
    // Six is the length of the size word with its blank. The search matches font size 16 only, so
    // documents made with another size need a different check.
    at += 6;
    return doc.substr(at, end - at);
}

std::string ColorTable(const std::string& doc) {
    std::size_t at = doc.find("{\\colortbl ");
    if (at == std::string::npos) return "<no colour table>";
    // Colour entries contain no braces, so the first closing one ends the table.
    return doc.substr(at, doc.find('}', at) - at + 1);
}

}  // namespace

TEST(RichTextTest, TextIsEscapedSoThatItReadsBackUnchanged) {
    // Code units are written as signed 16-bit decimals: U+FFFD is 65533 - 65536 = -3, and the pair
    // for U+1F600, D83D and DE00, becomes -10179 and -8704. The question mark after each is what a
    // reader without Unicode shows instead. The blank after \tab ends the word, so a digit that
    // follows is not taken as its parameter.
    struct Case {
        const char* name;
        std::u16string text;
        const char* body;  // after the colour switch
    } cases[] = {
        {"plain ASCII", u"Srv port 5001", "Srv port 5001"},
        {"RTF specials", u"a\\b{c}d", "a\\\\b\\{c\\}d"},
        {"Cyrillic", u"Клиент", "\\u1050?\\u1083?\\u1080?\\u1077?\\u1085?\\u1090?"},
        {"Latin-1", u"é", "\\u233?"},
        {"above 0x7FFF is negative", u"\u8000\uFFFD", "\\u-32768?\\u-3?"},
        {"surrogate pair", u"\U0001F600", "\\u-10179?\\u-8704?"},
        {"CR LF", u"a\r\nb", "a\\par\r\nb"},
        {"lone LF and lone CR", u"a\nb\rc", "a\\par\r\nb\\par\r\nc"},
        {"empty line", u"a\r\n\r\nb", "a\\par\r\n\\par\r\nb"},
        {"tab", u"a\tb", "a\\tab b"},
        {"NUL keeps what follows", std::u16string(u"a\0b", 3), "a\\'00b"},
        {"other control characters", u"\x01\x1f\x7f", "\\'01\\'1f\\'7f"},
        {"digits after a word", u"\t1", "\\tab 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RtfRun> runs{{Red, MString(c.text)}};
        std::string doc = RtfDocument(runs);
        // A single run has the first colour of the table, so the body opens with switch 1.
        EXPECT_EQ(Body(doc), std::string("\\cf1 ") + c.body);
        std::vector<RtfRun> back = ReadRtfRuns(doc);
        // CR LF, a lone LF and a lone CR are all written as \par and cannot be told apart
        // afterwards, so the input is normalised before the comparison.
        std::vector<RtfRun> want = NormalRuns(runs);
        ASSERT_EQ(back.size(), want.size());
        for (std::size_t i = 0; i < back.size(); ++i) {
            EXPECT_EQ(back[i].color, want[i].color);
            EXPECT_EQ(back[i].text.Str(), want[i].text.Str());
        }
    }
}

TEST(RichTextTest, ColourTableHoldsEachColourOnceAndSwitchesOnlyOnChange) {
    // The table begins with an empty entry, so real colours are numbered from 1, in order of first
    // use. Only the low three bytes count, which makes 0xFF0000FF the same entry as red. When CR
    // LF is split over two runs, the CR writes the paragraph and the LF at the start of the next
    // run writes nothing.
    struct Case {
        const char* name;
        std::vector<RtfRun> runs;
        const char* table;
        const char* body;
    } cases[] = {
        {"three colours, one repeated",
         {{Red, MString(u"a")}, {clBlack, MString(u"b")}, {Red, MString(u"c")}, {Blue, MString(u"d")}},
         "{\\colortbl ;\\red255\\green0\\blue0;\\red0\\green0\\blue0;\\red0\\green0\\blue255;}",
         "\\cf1 a\\cf2 b\\cf1 c\\cf3 d"},
        {"neighbours of one colour share a switch",
         {{Green, MString(u"a")}, {Green, MString(u"b")}, {Green, MString(u"c\r\n")}},
         "{\\colortbl ;\\red0\\green255\\blue0;}", "\\cf1 abc\\par\r\n"},
        {"the high byte is no colour",
         {{0xFF0000FFu, MString(u"a")}, {Red, MString(u"b")}},
         "{\\colortbl ;\\red255\\green0\\blue0;}", "\\cf1 ab"},
        {"empty runs take no entry and no switch",
         {{Red, MString(u"a")}, {Blue, MString()}, {Red, MString(u"b")}},
         "{\\colortbl ;\\red255\\green0\\blue0;}", "\\cf1 ab"},
        {"a CR LF split over two runs is one paragraph",
         {{Red, MString(u"a\r")}, {Blue, MString(u"\nb")}},
         "{\\colortbl ;\\red255\\green0\\blue0;\\red0\\green0\\blue255;}", "\\cf1 a\\par\r\n\\cf2 b"},
        {"no runs", {}, "{\\colortbl ;}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string doc = RtfDocument(c.runs);
        EXPECT_EQ(ColorTable(doc), c.table);
        EXPECT_EQ(Body(doc), c.body);
        std::vector<RtfRun> back = ReadRtfRuns(doc);
        std::vector<RtfRun> want = NormalRuns(c.runs);
        ASSERT_EQ(back.size(), want.size());
        for (std::size_t i = 0; i < back.size(); ++i) {
            EXPECT_EQ(back[i].color, want[i].color);
            EXPECT_EQ(back[i].text.Str(), want[i].text.Str());
        }
    }
}

TEST(RichTextTest, EveryCodeUnitGivesSevenBitTextThatReadsBack) {
    std::u16string all;
    // The counter is wider than 16 bits, because a char16_t would wrap to 0 after 0xFFFF and the
    // loop would not end.
    for (unsigned c = 0; c < 0x10000; ++c) all += static_cast<char16_t>(c);
    // The split falls where the decimal form turns negative, so each run covers one sign.
    std::vector<RtfRun> runs{{Red, MString(all.substr(0, 0x8000))}, {Blue, MString(all.substr(0x8000))}};
    std::string doc = RtfDocument(runs);
    for (char ch : doc) ASSERT_LT(static_cast<unsigned char>(ch), 0x80u);
    std::vector<RtfRun> back = ReadRtfRuns(doc);
    std::vector<RtfRun> want = NormalRuns(runs);
    ASSERT_EQ(back.size(), want.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].color, want[i].color);
        // Compared as a plain truth value so that a failure does not print 32768 characters.
        EXPECT_TRUE(back[i].text.Str() == want[i].text.Str()) << "run " << i;
    }
}

TEST(RichTextTest, HeaderNamesTheFontAndItsSize) {
    // Font sizes in RTF are half-points, so 20 means 10 pt.
    std::string doc = RtfDocument({{Red, MString(u"x")}}, RtfFont{"Courier New", 20});
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(doc.rfind("{\\rtf1\\ansi", 0), 0u);
    EXPECT_NE(doc.find("\\fcharset204 Courier New;}"), std::string::npos);
    EXPECT_NE(doc.find("\\fs20 \\cf1 x"), std::string::npos);
    EXPECT_NE(RtfDocument({}).find("\\fcharset204 Tahoma;}"), std::string::npos);
}

class RichTextFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = std::filesystem::temp_directory_path() /
              ("pairlane-rtf-" + std::to_string(std::random_device{}()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers of the same name, so the missing-folder test really starts without its
        // folder.
        std::filesystem::remove_all(Dir);
        std::filesystem::create_directories(Dir);
    }
    void TearDown() override { std::filesystem::remove_all(Dir); }
    std::filesystem::path Dir;
};

TEST_F(RichTextFileTest, WritesTheDocumentAndOverwritesALongerFile) {
    std::filesystem::path path = Dir / "журнал.rtf";
    { std::ofstream(path) << std::string(100000, 'x'); }
    std::vector<RtfRun> runs{{Red, MString(u"Привет\r\n")}};
    // The new document is far shorter than the 100000 bytes already there, so a writer that failed
    // to truncate would leave a tail and the comparison would fail. The Cyrillic file name also
    // passes through the UTF-8 conversion.
    WriteRtfFile(MString::FromUtf8(path.string()), runs);
    EXPECT_EQ(testsupport::ReadWholeFile(path), RtfDocument(runs));
}

TEST_F(RichTextFileTest, RaisesWithThePathWhenTheFolderIsMissing) {
    std::string path = (Dir / "missing" / "a.rtf").string();
    try {
        WriteRtfFile(MString::FromUtf8(path), {{Red, MString(u"x")}});
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message.ToUtf8().find(path), std::string::npos) << e.what();
    }
    // The writer does not create folders; whoever saves a page has to make the folder first.
    EXPECT_FALSE(std::filesystem::exists(Dir / "missing"));
}
