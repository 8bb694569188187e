// Test support for the relay: reading the journal's queue, a rule fixture and a SHA-256 of streams.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Clock.h"
#include "JournalView.h"
#include "Loopback.h"
#include "Proxysrvunit.h"
#include "Richlogclass.h"

namespace relaytest {

/// The journal's lines as the tests read them: taken out of ReLog.Queue under ReLog.Lock.
class JournalWatch {
public:
    struct Line {
        TColor Color;
        std::string Text;  // UTF-8
    };

    /// Moves every queued line into Lines.
    void Collect() {
        MAutoLock lock(ReLog.Lock);
        for (TLogLine& l : ReLog.Queue) Lines.push_back(Line{l.Color, l.Text.ToUtf8()});
        ReLog.Queue.clear();
    }
    /// Drops whatever is queued and collected so far.
    void Reset() {
        Collect();
        Lines.clear();
    }
    bool Has(const std::string& text) const {
        return std::any_of(Lines.begin(), Lines.end(), [&](const Line& l) { return l.Text == text; });
    }
    /// Waits until the exact line has been queued.
    bool WaitFor(const std::string& text, int timeoutMs = 5000) {
        auto deadline = loopback::After(timeoutMs);
        for (;;) {
            Collect();
            if (Has(text)) return true;
            if (loopback::MsLeft(deadline) == 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    /// Lines that contain part.
    std::size_t CountContaining(const std::string& part) const {
        return static_cast<std::size_t>(std::count_if(
            Lines.begin(), Lines.end(), [&](const Line& l) { return l.Text.find(part) != std::string::npos; }));
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> out;
        for (const Line& l : Lines) out.push_back(l.Text);
        return out;
    }

    std::vector<Line> Lines;
};

/// A view that takes the journal's lines and keeps nothing.
class SinkView : public IJournalView {
public:
    std::int32_t GetTextLen() override { return 0; }
    void SetSelStart(std::int32_t) override {}
    void SetSelColor(TColor) override {}
    void SetSelText(const MString&) override {}
    std::int32_t LineCount() override { return 0; }
    void SaveToFile(const MString&) override {}
    void Clear() override {}
};

/// Empties the journal and lets its bound start afresh: tests drain the queue themselves, and only a
/// flush into a view resets what the bound has counted. An empty view is never archived.
inline void ResetJournal() {
    {
        MAutoLock lock(ReLog.Lock);
        ReLog.Queue.clear();
    }
    SinkView sink;
    ReLog.SetView(&sink);
    ReLog.Flush();
    ReLog.SetView(nullptr);
}

using loopback::Eventually;

/// A rule, its pair, a standing clock and the journal read from an empty start.
class RuleFixture : public ::testing::Test {
protected:
    void SetUp() override {
        SetClock(&Clock);
        ResetJournal();
        ASSERT_FALSE(ReLog.QueueFull());
        Rule.Color = 0x00336699;
    }
    void TearDown() override {
        Rule.ReleaseProxy();
        SetClock(nullptr);
    }

    /// Builds the rule's pair and starts it, as the supervisor does.
    void Start() {
        Rule.ReleaseProxy();
        Rule.Proxy = std::make_unique<ProxySrv>(&Rule);
        Rule.Proxy->Start();
    }
    cTcpConnection* Endpoint(int i) { return Rule.Proxy ? Rule.Proxy->Connections[i].get() : nullptr; }

    FakeClock Clock;
    RuleData Rule;
    JournalWatch Journal;
};

// One rule socket as the test sees it: a port the pair listens on, or a remote server it connects to.
struct SideSetup {
    bool Listens = true;
    std::uint16_t Port = 0;
    std::unique_ptr<loopback::Listener> Remote;
    loopback::Socket Far;  // the test's end of this socket's connection

    void Configure(std::int32_t& port, MString& host, bool listens) {
        Listens = listens;
        if (listens) {
            Port = loopback::FreePort();
            host = MString();
        } else {
            Remote = std::make_unique<loopback::Listener>();
            Port = Remote->Port();
            host = u"127.0.0.1";
        }
        port = Port;
    }
    std::string Name() const { return Listens ? "Srv " + std::to_string(Port) : "127.0.0.1:" + std::to_string(Port); }
    /// Connects to (or accepts from) the pair and returns the line that must follow.
    std::string Attach() {
        if (Listens) {
            Far = loopback::Socket::Connect(Port);
            return "Удаленный клиент подключился к порту сервера " + std::to_string(Port) + " (127.0.0.1:" +
                   std::to_string(Far.LocalPort()) + ")";
        }
        Far = Remote->Accept();
        return "Подключился к удаленному серверу 127.0.0.1:" + std::to_string(Port);
    }
};

struct Combination {
    const char* Name;
    bool Listens1, Listens2;
};

inline const Combination Combinations[] = {
    {"ListenListen", true, true}, {"ListenConnect", true, false}, {"ConnectConnect", false, false}};

/// SHA-256, fed in pieces.
class Sha256 {
public:
    Sha256() { Reset(); }
    void Reset() {
        static constexpr std::uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        std::memcpy(H, init, sizeof H);
        Total = 0;
        Used = 0;
    }
    void Update(const void* data, std::size_t n) {
        auto* p = static_cast<const std::uint8_t*>(data);
        Total += n;
        while (n > 0) {
            std::size_t take = std::min(n, sizeof Block - Used);
            std::memcpy(Block + Used, p, take);
            Used += take;
            p += take;
            n -= take;
            if (Used == sizeof Block) {
                Compress(Block);
                Used = 0;
            }
        }
    }
    std::string HexDigest() {
        std::uint64_t bits = Total * 8;
        std::uint8_t pad = 0x80;
        Update(&pad, 1);
        std::uint8_t zero = 0;
        while (Used != 56) Update(&zero, 1);
        std::uint8_t length[8];
        for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
        Update(length, 8);
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (std::uint32_t h : H)
            for (int shift = 28; shift >= 0; shift -= 4) out += digits[(h >> shift) & 15];
        return out;
    }

private:
    static std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
    void Compress(const std::uint8_t* b) {
        static constexpr std::uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = std::uint32_t(b[4 * i]) << 24 | std::uint32_t(b[4 * i + 1]) << 16 | std::uint32_t(b[4 * i + 2]) << 8 |
                   std::uint32_t(b[4 * i + 3]);
        for (int i = 16; i < 64; ++i) {
            std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = H[0], bb = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];
        for (int i = 0; i < 64; ++i) {
            std::uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            std::uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & bb) ^ (a & c) ^ (bb & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = bb;
            bb = a;
            a = t1 + t2;
        }
        H[0] += a;
        H[1] += bb;
        H[2] += c;
        H[3] += d;
        H[4] += e;
        H[5] += f;
        H[6] += g;
        H[7] += h;
    }

    std::uint32_t H[8];
    std::uint8_t Block[64];
    std::size_t Used = 0;
    std::uint64_t Total = 0;
};

/// A reproducible stream of bytes that is not all alike.
class ByteStream {
public:
    explicit ByteStream(std::uint64_t seed) : State(seed | 1) {}
    void Fill(std::uint8_t* out, std::size_t n) {
        for (std::size_t i = 0; i < n; i += 8) {
            State ^= State << 13;
            State ^= State >> 7;
            State ^= State << 17;
            std::size_t take = std::min<std::size_t>(8, n - i);
            std::memcpy(out + i, &State, take);
        }
    }

private:
    std::uint64_t State;
};

}  // namespace relaytest
