// Data lines of relayed chunks, endpoint names, and the SHA-256 the transfer tests rely on.
#include "ChunkLine.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cTcpClientConnection.h"
#include "cTcpSrvConnection.h"
#include "relay_test_support.h"
#include "VisibleText.h"

TEST(ChunkLineTest, BytesAsHexOrAsCharacters) {
    using namespace std::string_literals;
    struct Case {
        std::vector<std::uint8_t> bytes;
        bool asHex;
        TextEncoding text;
        std::u16string expected;
    } cases[] = {
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, true, TextEncoding::Cp1251, u"01030000000A"},
        {{0x41, 0x00, 0x42}, true, TextEncoding::Cp1251, u"410042"},
        {{0x0A, 0xFF}, true, TextEncoding::Utf8, u"0AFF"},  // hex whatever the encoding
        // Byte 0 is kept as U+0000 (the window shows it as nothing, a terminal as its picture).
        {{0x41, 0x00, 0x42}, false, TextEncoding::Cp1251, u"A\0B"s},
        {{0x4F, 0x4B}, false, TextEncoding::Cp1251, u"OK"},
        {{0xC0, 0xFF, 0xA8}, false, TextEncoding::Cp1251, u"\u0410\u044F\u0401"},  // Windows-1251: А я Ё
        {{'a', '\r', '\n', '\t', 'b'}, false, TextEncoding::Cp1251, u"a\r\n\tb"},
        {{0x1B, '[', '2', 'J', 0x7F}, false, TextEncoding::Cp1251, u"\x1B[2J\x7F"},
        // UTF-8: "Привет" is itself, not "РџСЂРёРІРµС‚".
        {{0xD0, 0x9F, 0xD1, 0x80, 0xD0, 0xB8, 0xD0, 0xB2, 0xD0, 0xB5, 0xD1, 0x82}, false, TextEncoding::Utf8,
         u"\u041F\u0440\u0438\u0432\u0435\u0442"},
        {{0xF0, 0x9F, 0x98, 0x80}, false, TextEncoding::Utf8, u"\U0001F600"},  // beyond the BMP
        {{'a', 0xFF, 'b'}, false, TextEncoding::Utf8, u"a\\xFFb"},             // not UTF-8 at all
        {{0xC0, 0x80}, false, TextEncoding::Utf8, u"\\xC0\\x80"},             // overlong NUL
        {{0xED, 0xA0, 0x80}, false, TextEncoding::Utf8, u"\\xED\\xA0\\x80"},  // a surrogate
        {{0xF4, 0x90, 0x80, 0x80}, false, TextEncoding::Utf8, u"\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
        {{'x', 0xD0}, false, TextEncoding::Utf8, u"x\\xD0"},                   // cut short by the chunk's end
        {{0xD0, 'x'}, false, TextEncoding::Utf8, u"\\xD0x"},                   // a lead byte without its tail
        {{0x00, 0x0A, 0x7F}, false, TextEncoding::Utf8, u"\0\n\x7F"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(MString(c.expected).ToUtf8());
        MString line = ChunkLine(u"Srv 5001", u"10.0.0.7:502", c.bytes.data(), c.bytes.size(), c.asHex, c.text);
        EXPECT_EQ(line.Str(), u"Srv 5001->10.0.0.7:502: " + c.expected);
    }
}

// Every byte, alone and in one chunk, in both encodings, as a terminal or a log gets the line: none
// vanishes, none reaches the text as a character that a terminal acts on (below 0x20, 0x7F to 0x9F, the
// format characters).
TEST(ChunkLineTest, NoByteVanishesOrActsOnATerminalOnceMadeVisible) {
    std::vector<std::uint8_t> all(256);
    for (unsigned b = 0; b < 256; ++b) all[b] = static_cast<std::uint8_t>(b);
    for (TextEncoding text : {TextEncoding::Cp1251, TextEncoding::Utf8}) {
        SCOPED_TRACE(text == TextEncoding::Utf8 ? "utf8" : "cp1251");
        for (unsigned b = 0; b < 256; ++b) {
            const std::uint8_t byte = all[b];
            const std::u16string shown = VisibleText(ChunkLine(u"A", u"B", &byte, 1, false, text).Str().substr(6));
            EXPECT_FALSE(shown.empty()) << "byte " << b << " vanished";
            EXPECT_TRUE(IsVisibleText(shown)) << "byte " << b;
        }
        const std::u16string whole = VisibleText(ChunkLine(u"A", u"B", all.data(), all.size(), false, text).Str());
        EXPECT_TRUE(IsVisibleText(whole));
        EXPECT_GE(whole.size(), 6u + 256u);
    }
    // The C1 controls and format characters that a device may send in UTF-8 are escaped too.
    const std::vector<std::uint8_t> sneaky{0xC2, 0x98, 0xC2, 0x85, 0xE2, 0x80, 0xAE, 'a', 0xE2, 0x80, 0x8B};
    EXPECT_EQ(VisibleText(ChunkLine(u"A", u"B", sneaky.data(), sneaky.size(), false, TextEncoding::Utf8).Str()),
              u"A->B: \\u0098\\u0085\\u202Ea\\u200B");
    const std::vector<std::uint8_t> cp{'a', 0x98, 'b', 0xAD, 0x00, 0x1B};
    EXPECT_EQ(VisibleText(ChunkLine(u"A", u"B", cp.data(), cp.size(), false, TextEncoding::Cp1251).Str()),
              u"A->B: a\\u0098b\\u00AD\u2400\u241B");
}

TEST(ChunkLineTest, LongChunkShowsItsHeadAndCountsTheRest) {
    // 12345 bytes above the bound, the number the tail of the line must report.
    std::vector<std::uint8_t> bytes(ChunkLineShown + 12345, 0xAB);
    MString line = ChunkLine(u"A", u"B", bytes.data(), bytes.size(), true);
    std::u16string expected = u"A->B: " + std::u16string(2 * ChunkLineShown, u'A');
    // The text starts as all A after the prefix, and this loop turns every second digit into B.
    // The prefix "A->B: " has 6 characters, so index 6 stays A, index 7 becomes B, and the letters
    // of the prefix are not touched.
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (i >= 6 && (i - 6) % 2 == 1) expected[i] = u'B';
    expected += u" \u2026 (ещё 12345 байт не показано)";
    EXPECT_EQ(line.Str(), expected);

    // Exactly at the bound nothing is left out.
    MString whole = ChunkLine(u"A", u"B", bytes.data(), ChunkLineShown, false);
    // As characters each byte 0xAB gives one character, so the length is the 6 of the prefix plus
    // one per byte.
    EXPECT_EQ(whole.Length(), static_cast<std::int32_t>(6 + ChunkLineShown));
    // ChunkLineBytes has to give the size of the finished line in bytes, two for each UTF-16 unit,
    // not its length in characters.
    EXPECT_EQ(ChunkLineBytes(u"A", u"B", ChunkLineShown, false), whole.Str().size() * sizeof(char16_t));
}

TEST(EndpointNameTest, ListeningAndConnectingNames) {
    struct Case {
        std::int32_t port;
        const char16_t* host;
        const char* name;
    } cases[] = {{5001, u"", "Srv 5001"},           {70000, u"", "Srv 70000"},
                 {-5, u"", "Srv -5"},               {502, u"10.0.0.7", "10.0.0.7:502"},
                 {70000, u"h.example", "h.example:70000"}, {502, u"::1", "[::1]:502"},
                 {502, u"2001:db8::7", "[2001:db8::7]:502"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<cTcpConnection> e;
        if (MString(c.host).IsEmpty())
            e = std::make_unique<cTcpSrvConnection>(c.port);
        else
            e = std::make_unique<cTcpClientConnection>(c.port, c.host);
        EXPECT_EQ(e->GetName().ToUtf8(), c.name);
        EXPECT_FALSE(e->IsConnected());
        e->Close();  // harmless on an endpoint that was never opened
    }
}

TEST(Sha256Test, KnownDigests) {
    relaytest::Sha256 a;
    a.Update("abc", 3);
    EXPECT_EQ(a.FinalHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The message has 56 bytes; with the padding byte and the 8-byte length that makes 65, one
    // more than a block of 64, so the padding runs into a second block.
    relaytest::Sha256 b;
    std::string m = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // One byte per call makes Update carry an unfinished block from call to call.
    for (char ch : m) b.Update(&ch, 1);  // fed in pieces
    EXPECT_EQ(b.FinalHex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}
