// The journal line of one relayed chunk.
#include "ChunkLine.h"

#include <string>

#include "Formats.h"

// Builds the journal text of a chunk in place, and estimates its size with similar arithmetic.
// ChunkLine sizes the string for the longest result, writes through a raw pointer and then trims
// to where the pointer stopped. ChunkLineBytes counts skipped zero bytes too, so it can exceed the
// real length.
MString ChunkLine(const MString& from, const MString& to, const std::uint8_t* data, std::size_t n, bool asHex) {
    std::size_t shown = n < ChunkLineShown ? n : ChunkLineShown;
    MString line;
    std::u16string& text = line.Str();
    text.reserve(static_cast<std::size_t>(from.Length() + to.Length()) + 4 + shown * (asHex ? 2 : 1) + 48);
    text += from.View();
    text += u"->";
    text += to.View();
    text += u": ";
    std::size_t at = text.size();
    text.resize(at + shown * (asHex ? 2 : 1));
    char16_t* out = text.data() + at;
    if (asHex) {
        for (std::size_t i = 0; i < shown; ++i, out += 2) ByteToHex(data[i], out);
    } else {
        for (std::size_t i = 0; i < shown; ++i)
            if (data[i] != 0) *out++ = AnsiCharOf(data[i]);
    }
    text.resize(static_cast<std::size_t>(out - text.data()));
    if (n > shown) {
        text += u" \u2026 (ещё ";
        text += IntToStr(static_cast<std::int64_t>(n - shown)).View();
        text += u" байт не показано)";
    }
    return line;
}

std::size_t ChunkLineBytes(const MString& from, const MString& to, std::size_t n, bool asHex) {
    std::size_t shown = n < ChunkLineShown ? n : ChunkLineShown;
    // Names of 5 characters each and 10 bytes as hex make 10 + 4 + 20 = 34 characters, so 68
    // bytes.
    std::size_t chars = static_cast<std::size_t>(from.Length() + to.Length()) + 4 + shown * (asHex ? 2 : 1);
    if (n > shown) chars += 40;
    return chars * sizeof(char16_t);
}
