// MString: construction, joining, self-assignment and UTF-8 round trips.
#include "MString.h"

#include <gtest/gtest.h>

// Each test builds small strings and checks the characters that come out, with emphasis on who
// owns the buffer: null sources, a source inside the target's own buffer, and copies that must not
// share storage. Conversions to and from UTF-8 are checked down to single bytes.
TEST(MStringTest, EmptyFormsGiveEmptyTextWithNonNullCharacters) {
    const MString forms[] = {MString(), MString(static_cast<const char16_t*>(nullptr)), MString(u"")};
    for (const auto& s : forms) {
        EXPECT_EQ(s.Length(), 0);
        ASSERT_NE(s.c_str(), nullptr);
        EXPECT_EQ(s.c_str()[0], u'\0');
    }
}

TEST(MStringTest, DecimalOfSigned64BitValues) {
    // INT64_MIN has no positive counterpart, so a conversion that simply negates the value would
    // fail on it.
    struct Case {
        std::int64_t value;
        const char16_t* text;
    } cases[] = {{0, u"0"}, {-1, u"-1"}, {5001, u"5001"}, {INT64_MIN, u"-9223372036854775808"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(MString(c.value), MString(c.text));
    }
}

TEST(MStringTest, JoiningGivesNewValuesAndLeavesOperandsAlone) {
    MString a(u"Srv "), b(u"5001");
    MString joined = a + b;
    EXPECT_EQ(joined, MString(u"Srv 5001"));
    EXPECT_EQ(a, MString(u"Srv "));
    EXPECT_EQ(u"(" + b + u")", MString(u"(5001)"));
}

TEST(MStringTest, AssigningItselfOrItsOwnBufferKeepsTheText) {
    MString s(u"Журнал");
    MString& alias = s;
    s = alias;
    EXPECT_EQ(s, MString(u"Журнал"));
    s = s.c_str();
    EXPECT_EQ(s, MString(u"Журнал"));
    // The source starts three letters into the buffer being replaced, so the text must be read
    // before that buffer is freed or overwritten.
    s = s.c_str() + 3;  // a tail of its own buffer
    EXPECT_EQ(s, MString(u"нал"));
}

TEST(MStringTest, CopiesAreDeep) {
    MString a(u"abc");
    MString b(a);
    b += u'd';
    EXPECT_EQ(a, MString(u"abc"));
    EXPECT_EQ(b.Length(), 4);
}

TEST(MStringTest, Utf8RoundTripAndInvalidBytes) {
    EXPECT_EQ(MString::FromUtf8("Активирован прокси"), MString(u"Активирован прокси"));
    EXPECT_EQ(MString(u"Сокет 1 \U0001F600").ToUtf8(), "Сокет 1 \xF0\x9F\x98\x80");
    // Invalid sequences become U+FFFD, one per bad byte, and never swallow what follows.
    EXPECT_EQ(MString::FromUtf8("a\xFF" "b\xC3"), MString(u"a\uFFFDb\uFFFD"));
    // The explicit length carries the embedded NUL through; a C string would stop after x.
    EXPECT_EQ(MString::FromUtf8(std::string("x\0y", 3)).Length(), 3);
}
