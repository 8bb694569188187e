// Data lines of relayed chunks, endpoint names, and the SHA-256 the transfer tests rely on.
#include "ChunkLine.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cTcpClientConnection.h"
#include "cTcpSrvConnection.h"
#include "relay_test_support.h"

TEST(ChunkLineTest, BytesAsHexOrAsCharacters) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        bool asHex;
        std::u16string expected;
    } cases[] = {
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, true, u"01030000000A"},
        {{0x41, 0x00, 0x42}, true, u"410042"},
        {{0x0A, 0xFF}, true, u"0AFF"},
        {{0x41, 0x00, 0x42}, false, u"AB"},  // byte 0 adds nothing
        {{0x4F, 0x4B}, false, u"OK"},
        {{0xC0, 0xFF, 0xA8}, false, u"\u0410\u044F\u0401"},  // Windows-1251: А я Ё
        {{'a', '\r', '\n', 'b'}, false, u"a\r\nb"},
        {{0x00}, false, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(MString(c.expected).ToUtf8());
        // The length is passed separately, so a byte 0 inside the data does not end it: 41 00 42
        // gives all three bytes in hex.
        MString line = ChunkLine(u"Srv 5001", u"10.0.0.7:502", c.bytes.data(), c.bytes.size(), c.asHex);
        EXPECT_EQ(line.Str(), u"Srv 5001->10.0.0.7:502: " + c.expected);
    }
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
        // The port goes into the name as the full signed number: 70000 must not be cut to 16 bits,
        // which would show 4464.
        std::int32_t port;
        const char16_t* host;
        const char* name;
    } cases[] = {{5001, u"", "Srv 5001"},           {70000, u"", "Srv 70000"},
                 {-5, u"", "Srv -5"},               {502, u"10.0.0.7", "10.0.0.7:502"},
                 {70000, u"h.example", "h.example:70000"}};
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
