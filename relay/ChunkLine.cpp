// The journal line of one relayed chunk.
#include "ChunkLine.h"

#include <string>

#include "Formats.h"
#include "VisibleText.h"

namespace {

// The length of a valid UTF-8 sequence at data[i] (its code point in c), or 0 when the byte there does not
// start one (overlong forms, surrogates and values above U+10FFFF are not valid).
std::size_t Utf8Sequence(const std::uint8_t* data, std::size_t n, std::size_t i, char32_t& c) {
    const std::uint8_t b = data[i];
    std::size_t length;
    char32_t least;
    if (b < 0x80) {
        c = b;
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        length = 2, least = 0x80, c = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3, least = 0x800, c = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4, least = 0x10000, c = b & 0x07u;
    } else {
        return 0;
    }
    if (n - i < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const std::uint8_t next = data[i + k];
        if ((next & 0xC0) != 0x80) return 0;
        c = (c << 6) | (next & 0x3Fu);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return length;
}

void AppendUtf8Bytes(std::u16string& text, const std::uint8_t* data, std::size_t n) {
    // At most one character a byte, unless bytes are escaped.
    text.reserve(text.size() + n);
    for (std::size_t i = 0; i < n;) {
        if (data[i] < 0x80) {  // ASCII, the bulk of most text, goes straight in
            text += static_cast<char16_t>(data[i]);
            ++i;
            continue;
        }
        char32_t c = 0;
        const std::size_t length = Utf8Sequence(data, n, i, c);
        if (length == 0) {
            AppendByteEscape(text, data[i]);
            ++i;
            continue;
        }
        if (c > 0xFFFF) {
            const char32_t v = c - 0x10000;
            text += static_cast<char16_t>(0xD800 + (v >> 10));
            text += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            text += static_cast<char16_t>(c);
        }
        i += length;
    }
}

}  // namespace

MString ChunkLine(const MString& from, const MString& to, const std::uint8_t* data, std::size_t n, bool asHex,
                  TextEncoding encoding) {
    std::size_t shown = n < ChunkLineShown ? n : ChunkLineShown;
    MString line;
    std::u16string& text = line.Str();
    text.reserve(static_cast<std::size_t>(from.Length() + to.Length()) + 4 + shown * (asHex ? 2 : 1) + 48);
    text += from.View();
    text += u"->";
    text += to.View();
    text += u": ";
    if (asHex) {
        std::size_t at = text.size();
        text.resize(at + shown * 2);
        char16_t* out = text.data() + at;
        for (std::size_t i = 0; i < shown; ++i, out += 2) ByteToHex(data[i], out);
    } else if (encoding == TextEncoding::Utf8) {
        AppendUtf8Bytes(text, data, shown);
    } else {
        // One character a byte, byte 0 included (as U+0000): each view decides how it shows controls.
        std::size_t at = text.size();
        text.resize(at + shown);
        char16_t* out = text.data() + at;
        for (std::size_t i = 0; i < shown; ++i) out[i] = AnsiCharOf(data[i]);
    }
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
