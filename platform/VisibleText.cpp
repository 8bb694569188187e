// Text made safe to show.
#include "VisibleText.h"

#include <algorithm>

#include "Formats.h"
#include "MString.h"

bool ActsOnTerminal(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c < 0xAD) return false;
    switch (c) {
        case 0x00AD:  // soft hyphen: shown by some, dropped by others
        case 0x061C:  // Arabic letter mark
        case 0x180E:  // Mongolian vowel separator
        case 0xFEFF:  // byte order mark, zero-width no-break space
            return true;
        default: break;
    }
    return (c >= 0x200B && c <= 0x200F) ||  // zero-width characters, left-to-right and right-to-left marks
           (c >= 0x2028 && c <= 0x202E) ||  // line and paragraph separators, bidi embeddings and overrides
           (c >= 0x2060 && c <= 0x206F) ||  // word joiner, invisible operators, bidi isolates, deprecated controls
           (c >= 0xFFF9 && c <= 0xFFFB);    // interlinear annotation
}

void AppendByteEscape(std::u16string& out, unsigned char b) {
    char16_t digits[2];
    ByteToHex(b, digits);
    out += u"\\x";
    out.append(digits, 2);
}

void AppendVisible(std::u16string& out, char32_t c) {
    if (c < 0x20) {
        out += static_cast<char16_t>(0x2400 + c);
    } else if (c == 0x7F) {
        out += u'\u2421';
    } else if (ActsOnTerminal(c) || (c >= 0xD800 && c <= 0xDFFF)) {
        char16_t digits[4];
        ByteToHex(static_cast<std::uint8_t>(c >> 8), digits);
        ByteToHex(static_cast<std::uint8_t>(c & 0xFF), digits + 2);
        out += u"\\u";
        out.append(digits, 4);
    } else if (c > 0xFFFF) {
        const char32_t v = c - 0x10000;
        out += static_cast<char16_t>(0xD800 + (v >> 10));
        out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
        out += static_cast<char16_t>(c);
    }
}

namespace {

// The code point at text[i], and how many units it takes; a lone surrogate is taken as itself.
char32_t CodePointAt(std::u16string_view text, std::size_t i, std::size_t& units) {
    const char16_t c = text[i];
    units = 1;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        units = 2;
        return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
    }
    return c;
}

bool Shown(char32_t c, std::size_t units) { return !ActsOnTerminal(c) && (units == 2 || c < 0xD800 || c > 0xDFFF); }

}  // namespace

bool IsVisibleText(std::u16string_view text) {
    for (std::size_t i = 0, units = 1; i < text.size(); i += units)
        if (!Shown(CodePointAt(text, i, units), units)) return false;
    return true;
}

std::u16string VisibleText(std::u16string_view text) {
    if (IsVisibleText(text)) return std::u16string(text);
    std::u16string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0, units = 1; i < text.size(); i += units) {
        const char32_t c = CodePointAt(text, i, units);
        if (Shown(c, units)) out.append(text.substr(i, units));
        else AppendVisible(out, c);
    }
    return out;
}

std::string VisibleUtf8(std::string_view utf8) {
    // Printable ASCII, the usual text, is shown as it is.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) return std::string(utf8);
    const std::u16string text = Utf8ToUtf16(utf8);
    if (IsVisibleText(text)) return Utf16ToUtf8(text);
    return Utf16ToUtf8(VisibleText(text));
}
