// The chunk path's journal work per chunk, in one run: the data line as characters (Windows-1251, every
// control shown) and as UTF-8, against the plain one-character-a-byte table loop that character mode used
// before controls were shown; and queueing the line with its tag, against queueing it by colour alone.
//   bench_chunk_line [chunks] [bytes per chunk]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ChunkLine.h"
#include "Formats.h"
#include "Richlogclass.h"

namespace {

using Clock = std::chrono::steady_clock;

// The former character mode: each byte's character of the code page, byte 0 adding nothing.
MString PlainLine(const MString& from, const MString& to, const std::uint8_t* data, std::size_t n) {
    MString line;
    std::u16string& text = line.Str();
    text.reserve(static_cast<std::size_t>(from.Length() + to.Length()) + 4 + n);
    text += from.View();
    text += u"->";
    text += to.View();
    text += u": ";
    std::size_t at = text.size();
    text.resize(at + n);
    char16_t* out = text.data() + at;
    for (std::size_t i = 0; i < n; ++i)
        if (data[i] != 0) *out++ = AnsiCharOf(data[i]);
    text.resize(static_cast<std::size_t>(out - text.data()));
    return line;
}

template <class Make>
double NsPerChunk(int chunks, Make make) {
    std::size_t sink = 0;
    const auto start = Clock::now();
    for (int i = 0; i < chunks; ++i) sink += static_cast<std::size_t>(make().Length());
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / chunks;
    if (sink == 1) std::puts("");  // keeps the work
    return ns;
}

template <class Add>
double NsPerLine(int lines, Add add) {
    RELog log;
    log.SetQueueLimit(std::size_t{1} << 32);
    const auto start = Clock::now();
    for (int i = 0; i < lines; ++i) add(log);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / lines;
}

}  // namespace

int main(int argc, char** argv) {
    const int chunks = argc > 1 ? std::atoi(argv[1]) : 200000;
    const std::size_t size = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 64;
    const MString from = u"Srv 5001", to = u"10.0.0.7:502";
    // Text of a typical character-mode device: letters, digits, CR LF; and every byte, controls included.
    std::vector<std::uint8_t> text(size), all(size);
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<std::uint8_t>(i % 32 == 30 ? '\r' : i % 32 == 31 ? '\n' : 'A' + i % 26);
        all[i] = static_cast<std::uint8_t>(i * 7);
    }
    std::printf("%d chunks of %zu bytes, ns per chunk (ratio to the former character mode)\n", chunks, size);
    for (int round = 0; round < 3; ++round) {
        for (const auto& [name, bytes] : {std::pair<const char*, const std::vector<std::uint8_t>*>{"text", &text},
                                          {"all bytes", &all}}) {
            const std::uint8_t* d = bytes->data();
            const double plain = NsPerChunk(chunks, [&] { return PlainLine(from, to, d, size); });
            const double cp1251 = NsPerChunk(chunks, [&] { return ChunkLine(from, to, d, size, false); });
            const double utf8 = NsPerChunk(chunks, [&] { return ChunkLine(from, to, d, size, false, TextEncoding::Utf8); });
            const double hex = NsPerChunk(chunks, [&] { return ChunkLine(from, to, d, size, true); });
            std::printf("  %-9s former %6.1f | Windows-1251 %6.1f (x%.2f) | UTF-8 %6.1f (x%.2f) | hex %6.1f (x%.2f)\n", name,
                        plain, cp1251, cp1251 / plain, utf8, utf8 / plain, hex, hex / plain);
        }
        const MString line = ChunkLine(from, to, text.data(), size, true);
        const double byColour = NsPerLine(chunks, [&](RELog& log) { log.AddLine(255, MString(line)); });
        const double tagged = NsPerLine(chunks, [&](RELog& log) {
            log.AddLine(255, MString(line), TLineTag{7, 1, TLineKind::Chunk});
        });
        std::printf("  queueing a line: by colour %.1f ns, with its tag %.1f ns (x%.2f)\n", byColour, tagged, tagged / byColour);
    }
    return 0;
}
