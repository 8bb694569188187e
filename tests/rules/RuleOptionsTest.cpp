// Rule options in App.ini: written only where they differ from the default, unreadable values kept as
// written with one red line, and the address lists they hold.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "RuleIni.h"
#include "RulesTestSupport.h"
#include "Settings.h"

using namespace rulestest;

namespace {

sockaddr_storage Source(const char* text) {
    sockaddr_storage s{};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&s)->sin_addr) == 1) {
        s.ss_family = AF_INET;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&s)->sin6_addr), 1) << text;
        s.ss_family = AF_INET6;
    }
    return s;
}

// Parses the list and matches one source against the ranges. The parse is checked with EXPECT
// because ASSERT cannot be used in a function that returns a value; a bad list is reported and the
// match still runs.
bool Allowed(const char* list, const char* source) {
    std::vector<SourceRange> ranges;
    std::string error;
    EXPECT_TRUE(ParseAllowList(list, ranges, error)) << list << ": " << error;
    sockaddr_storage s = Source(source);
    return SourceAllowed(ranges, reinterpret_cast<const sockaddr*>(&s));
}

// Ends right after the last fixed key, with no blank line, so that tests can append option lines
// to the same section. Key order and line ends are those that saving produces, since the round
// trips compare bytes.
const std::string Section0 = "[Rule0]\r\nPort1=5001\r\nPort2=5002\r\nHost1=\r\nHost2=\r\nColor=0\r\nAsHex=0\r\n";

// Runs a text through reading and writing in memory. The records are read in full before the first
// one is written, so no write can influence a later read.
std::string SavedAgain(const std::string& text) {
    TMemIniFile ini(u"", text);
    const std::int32_t count = ReadRuleCount(ini);
    std::vector<RuleRecord> rules;
    for (std::int32_t i = 0; i < count; ++i) rules.push_back(ReadRuleRecord(ini, i));
    WriteRuleCount(ini, count);
    for (std::int32_t i = 0; i < count; ++i) WriteRuleRecord(ini, i, rules[static_cast<std::size_t>(i)]);
    return ini.GetText();
}

}  // namespace

TEST(RuleOptionsTest, AllowListMatching) {
    struct Case {
        const char* List;
        const char* Source;
        bool Allowed;
    } cases[] = {
        {"", "203.0.113.9", true},
        {"127.0.0.1/32", "127.0.0.1", true},
        {"127.0.0.1/32", "127.0.0.2", false},
        {"127.0.0.1", "::ffff:127.0.0.1", true},           // mapped sources match as IPv4
        {"10.0.0.0/8, 192.168.1.0/24", "192.168.1.200", true},
        {"10.0.0.0/8; 192.168.1.0/24", "192.168.2.1", false},
        {"10.0.0.0/9", "10.128.0.1", false},
        {"10.0.0.0/9", "10.127.255.255", true},
        {"0.0.0.0/0", "198.51.100.1", true},
        {"0.0.0.0/0", "::1", false},                       // an IPv4 range lets no IPv6 source in
        {"::1", "::1", true},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"::ffff:10.0.0.0/104", "10.200.0.1", true},      // a mapped range counts IPv6 bits
        {"::/0", "127.0.0.1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Allowed(c.List, c.Source), c.Allowed) << c.List << " / " << c.Source;
}

// The mapped range with /8 is refused because a mapped range counts IPv6 bits and 8 does not reach
// past the 96 bits of the mapped prefix. Where several addresses are given, the reason quotes the
// one that failed.
TEST(RuleOptionsTest, BadAllowListsAndBindAddressesAreRefusedWithAReason) {
    struct Case {
        const char* Text;
        const char* Reason;
    } cases[] = {
        {"10.0.0.0/33", "неверная длина префикса"}, {"::1/129", "неверная длина префикса"},
        {"10.0.0.0/", "неверная длина префикса"},   {"10.0.0.0/-1", "неверная длина префикса"},
        {"::ffff:10.0.0.0/8", "неверная длина префикса"},
        {"host.invalid", "не адрес"},               {"10.0.0", "не адрес"},
        {"127.0.0.1 300.1.1.1", "'300.1.1.1' не адрес"},
    };
    for (const Case& c : cases) {
        // Starts with one range in place, so that a parser that cleared or extended its output
        // before failing would be noticed.
        std::vector<SourceRange> ranges{SourceRange{}};
        std::string error;
        EXPECT_FALSE(ParseAllowList(c.Text, ranges, error)) << c.Text;
        EXPECT_NE(error.find(c.Reason), std::string::npos) << c.Text << ": " << error;
        EXPECT_EQ(ranges.size(), 1u) << "the list is unchanged after a failure";
    }
    std::string many;
    for (int i = 0; i < 10000; ++i) many += "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ",";
    std::vector<SourceRange> ranges;
    std::string error;
    EXPECT_FALSE(ParseAllowList(many, ranges, error));
    EXPECT_NE(error.find("больше 1024"), std::string::npos) << error;

    // An empty text is a valid setting here. Otherwise a literal address is needed: a host name is
    // refused, and so is an address with a port.
    EXPECT_TRUE(CheckBindAddress("", error));
    EXPECT_TRUE(CheckBindAddress("127.0.0.1", error));
    EXPECT_TRUE(CheckBindAddress("::1", error));
    EXPECT_FALSE(CheckBindAddress("localhost", error));
    EXPECT_FALSE(CheckBindAddress("127.0.0.1:80", error));
}

// Most bounds are probed on both sides: 32767 passes for KeepAlive and 32768 does not, 525600
// passes for Alarm and 525601 does not. Zero is valid for KeepAlive but not for Alarm. The bytes
// C2 98 are valid UTF-8 for U+0098, so that name fails for its control character, not its
// encoding.
TEST(RuleOptionsTest, OptionValuesKeepTheirBounds) {
    struct Case {
        const char16_t* Key;
        std::string Text;
        bool Ok;
    } cases[] = {
        {u"KeepAlive1", "10", true},          {u"KeepAlive1", "0", true},
        {u"KeepAlive1", "32767", true},       {u"KeepAlive1", "32768", false},
        {u"ConnectTimeout2", "3", true},      {u"ConnectTimeout2", "2147483648", false},
        {u"ConnectTimeout2", "-1", false},    {u"ConnectTimeout2", "3s", false},
        {u"KeepAlive2", "99999999999", false},
        {u"KeepAlive2", "123456789012345678901234567890", false},  // past int64: no overflow
        {u"ReplaceClient1", "1", true},       {u"ReplaceClient1", "2", false},
        {u"HalfClose", "60", true},           {u"HalfClose", "86401", false},
        {u"Port1", "1", false},               // not an option key
        {u"KeepPeer1", "1", true},            {u"KeepPeer2", "yes", false},
        {u"Alarm1", "15", true},              {u"Alarm2", "525600", true},
        {u"Alarm1", "0", false},              {u"Alarm1", "525601", false},
        {u"Alarm2", "-5", false},             {u"Alarm2", "15m", false},
        {u"Log", "connections", true},        {u"Log", "errors", true},
        {u"Log", "chunks", true},             {u"Log", "none", false},
        {u"Text", "utf8", true},              {u"Text", "koi8", false},
        {u"Name", "Насосная 3", true},        {u"Name", "two\r\nlines", false},
        {u"Name", "\xC2\x98sos", false},      // C1 control
        {u"Name", "\xFF", false},              // not UTF-8
        {u"Name", std::string(65, 'n'), false},
        {u"Disabled", "1", true},             {u"Disabled", "true", false},
    };
    for (const Case& c : cases) {
        // Fresh options for each row let a refusal be checked against a default object as a whole,
        // not just the field named by the key.
        RuleOptions options;
        std::string error;
        EXPECT_EQ(SetOptionFromText(options, c.Key, c.Text, error), c.Ok) << c.Text << " " << error;
        if (!c.Ok) {
            EXPECT_FALSE(error.empty());
            EXPECT_TRUE(options == RuleOptions{}) << "a refused value changes nothing";
        }
    }
}

// Keys are written in a fixed order, so the row with every option lists them in that order to come
// back unchanged. The last row shows that a value refused by the parser is still written out as it
// was read, though the rule runs with the default.
TEST(RuleOptionsTest, FilesRoundTripByteForByte) {
    struct Case {
        const char* Name;
        std::string Text;
    } cases[] = {
        {"without options", "[Common]\r\nCount=1\r\n\r\n" + Section0 + "\r\n"},
        {"every option",
         "[Common]\r\nCount=1\r\n\r\n" + Section0 +
             "ReplaceClient1=1\r\nKeepAlive1=10\r\nBind1=127.0.0.1\r\nAllow1=127.0.0.1/32, ::1\r\n"
             "KeepAlive2=30\r\nConnectTimeout2=3\r\nHalfClose=60\r\nKeepPeer1=1\r\nAlarm1=15\r\nAlarm2=60\r\n"
             "Log=connections\r\nText=utf8\r\nName=Насосная 3\r\nDisabled=1\r\n\r\n"},
        {"unreadable values kept as written",
         "[Common]\r\nCount=1\r\n\r\n" + Section0 + "KeepAlive1=soon\r\nAllow2=10.0.0.0/99\r\nAlarm1=0\r\nLog=all\r\n\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(SavedAgain(c.Text), c.Text) << c.Name;
}

TEST(RuleOptionsTest, OptionsBackAtTheirDefaultsLeaveNoKeyBehind) {
    // The second rule's options must not survive in the section the first rule's index reuses.
    const std::string text = "[Common]\r\nCount=1\r\n\r\n" + Section0 +
                             "KeepAlive1=10\r\nKeepAlive2=0\r\nKeepAlive2=7\r\n\r\n";
    // KeepAlive2 stands twice in the section. Writing a default must remove both lines; if one
    // were left, the next read would pick it up as a setting.
    TMemIniFile ini(u"", text);
    // A default record has ports 5001 and 5002, the same as Section0, so the expected text differs
    // from the input by the option lines alone.
    RuleRecord plain;
    WriteRuleRecord(ini, 0, plain);
    EXPECT_EQ(ini.GetText(), "[Common]\r\nCount=1\r\n\r\n[Rule0]\r\nPort1=5001\r\nPort2=5002\r\nHost1=\r\nHost2=\r\n"
                             "Color=0\r\nAsHex=0\r\n\r\n");
    EXPECT_TRUE(ReadRuleRecord(ini, 0) == plain);
}

