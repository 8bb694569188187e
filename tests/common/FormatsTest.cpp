// Platform helpers: integer texts, hex digits, Russian date-time forms, the 8-bit code page, the clock.
#include "Formats.h"

#include <gtest/gtest.h>

#include "Clock.h"
#include "Exception.h"

// Fixed inputs go through the conversion helpers, and the exact text or number that comes back is
// compared, so separators, padding and letter case are all part of the contract. The tests build
// their own values and share nothing, except that the last one swaps the clock used by the whole
// process and must put it back.
TEST(FormatsTest, StrToIntAcceptsDecimalAndBothHexForms) {
    // Hex is taken as a 32-bit pattern, so $FFFFFFFF gives -1, while decimal 2147483648 is out of
    // range. Leading blanks pass, trailing ones fail.
    struct Case {
        const char16_t* text;
        bool ok;
        std::int32_t value;
    } cases[] = {
        {u"5001", true, 5001},      {u"0x1389", true, 5001},     {u"$1389", true, 5001},
        {u"0X1389", true, 5001},    {u"-1", true, -1},           {u"  42", true, 42},
        {u"2147483647", true, INT32_MAX}, {u"-2147483648", true, INT32_MIN}, {u"$FFFFFFFF", true, -1},
        {u"2147483648", false, 0},  {u"", false, 0},             {u"abc", false, 0},
        {u"5001abc", false, 0},     {u"42 ", false, 0},          {u"0x", false, 0},
        {u"$", false, 0},           {u"-", false, 0},            {u"$100000000", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(MString(c.text).ToUtf8());
        std::int32_t v = 0;
        EXPECT_EQ(TryStrToInt(c.text, v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(FormatsTest, StrToIntRaisesWithTheFieldText) {
    try {
        StrToInt(MString(u"12a"));
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message, MString(u"'12a' is not a valid integer value"));
    }
}

TEST(FormatsTest, IntToHexPadsWithUpperCaseDigits) {
    EXPECT_EQ(IntToHex(0x0A, 2), MString(u"0A"));
    EXPECT_EQ(IntToHex(0xFF, 2), MString(u"FF"));
    EXPECT_EQ(IntToHex(0, 2), MString(u"00"));
    EXPECT_EQ(IntToHex(0x1389, 2), MString(u"1389"));
    // Exactly two characters with no room for a terminator, hence the explicit length when the
    // text is compared.
    char16_t two[2];
    ByteToHex(0xC0, two);
    EXPECT_EQ(std::u16string(two, 2), u"C0");
}

TEST(FormatsTest, RussianDateTimeForms) {
    TDateTime t = EncodeDateTime(2017, 2, 7, 9, 5, 3);
    EXPECT_EQ(DateTimeToStr(t), MString(u"07.02.2017 9:05:03"));
    EXPECT_EQ(DateToStr(t), MString(u"07.02.2017"));
    EXPECT_EQ(TimeToStr(t), MString(u"9:05:03"));
    // Day zero of TDateTime is midnight of 30.12.1899.
    EXPECT_EQ(TimeToStr(0), MString(u"0:00:00"));
    EXPECT_EQ(DateToStr(0), MString(u"30.12.1899"));
    EXPECT_EQ(TimeToStr(EncodeDateTime(2026, 12, 31, 23, 59, 59)), MString(u"23:59:59"));
}

TEST(FormatsTest, Windows1251HighHalf) {
    EXPECT_EQ(AnsiCharOf(0xC0), u'А');
    EXPECT_EQ(AnsiCharOf(0xFF), u'я');
    EXPECT_EQ(AnsiCharOf(0xA8), u'Ё');
    EXPECT_EQ(AnsiCharOf(0xB9), u'№');
    EXPECT_EQ(AnsiCharOf(0x41), u'A');
    EXPECT_EQ(AnsiCharOf(0x0A), u'\n');
}

TEST(FormatsTest, TrimDropsControlCharactersAndBlanks) {
    EXPECT_EQ(Trim(MString(u" \t host \r\n")), MString(u"host"));
    EXPECT_EQ(Trim(MString(u"   ")), MString());
}

TEST(ClockTest, FakeClockDrivesNowAndTime) {
    FakeClock fake(1486458303.0, 3 * 3600);  // 07.02.2017 9:05:03 UTC, local = UTC+3
    SetClock(&fake);
    EXPECT_EQ(time32(), 1486458303u);
    EXPECT_EQ(DateTimeToStr(Now()), MString(u"07.02.2017 12:05:03"));
    struct Listener : IClockListener {
        int Told = 0;
        void ClockChanged() override { ++Told; }
    } listener;
    RegisterClockListener(&listener);
    fake.Advance(61);
    EXPECT_EQ(listener.Told, 1);
    UnregisterClockListener(&listener);
    fake.Advance(0);
    EXPECT_EQ(listener.Told, 1) << "told after it left";
    EXPECT_EQ(time32(), 1486458364u);
    fake.SetLocal(EncodeDateTime(2017, 2, 7, 9, 5, 3));
    EXPECT_EQ(DateTimeToStr(Now()), MString(u"07.02.2017 9:05:03"));
    SetClock(nullptr);
}
