// The system's own text value and its UTF-8 conversions.
#include "MString.h"

#include <atomic>
#include <clocale>
#include <cstring>

namespace {
// Constant-initialised, so it is ready before any global text in another file is built; it goes
// from false to true and is never reset.
std::atomic<bool> LocaleSet{false};
}

// The first text built in the process sets the C run-time locale to the user's default, once.
void MString::InitLocaleOnce() {
    bool expected = false;
    // Of several threads building texts at once, only the one that flips the flag calls setlocale.
    // Later texts leave the locale alone, so one set elsewhere afterwards is not overwritten.
    if (LocaleSet.compare_exchange_strong(expected, true)) std::setlocale(LC_ALL, "");
}

MString::MString() { InitLocaleOnce(); }

MString::MString(const char16_t* text) {
    InitLocaleOnce();
    if (text) Text = text;
}

MString::MString(const char16_t* text, std::int32_t length) {
    InitLocaleOnce();
    // Copies exactly length units, zeros among them included, so the caller must have that many
    // readable; null, zero or a negative length leaves the text empty.
    if (text && length > 0) Text.assign(text, static_cast<std::size_t>(length));
}

MString::MString(std::u16string_view text) : Text(text) { InitLocaleOnce(); }

MString::MString(std::int64_t value) {
    InitLocaleOnce();
    std::string digits = std::to_string(value);
    Text.assign(digits.begin(), digits.end());
}

// Copying and moving skip the locale step, because the source text already went through it when it
// was built.
MString::MString(const MString& other) = default;
MString::MString(MString&& other) noexcept = default;
MString::~MString() = default;

MString& MString::operator=(const MString& other) {
    if (this != &other) Text = other.Text;
    return *this;
}

MString& MString::operator=(MString&& other) noexcept {
    // Without the guard, a text moved into itself could lose its contents.
    if (this != &other) Text = std::move(other.Text);
    return *this;
}

MString& MString::operator=(const char16_t* text) {
    if (!text) {
        Text.clear();
    } else if (text < Text.data() || text > Text.data() + Text.size()) {
        // The range test counts the terminating zero as part of our buffer. Text from outside it
        // can be copied straight in.
        Text = text;
    } else if (text != Text.data()) {
        // The temporary is complete before the old characters go. With "abcd" held, assigning
        // c_str() + 2 gives "cd", and assigning the terminator's address gives an empty text.
        Text = std::u16string(text);  // a tail of our own buffer
    }
    return *this;
}

MString& MString::operator+=(const MString& other) {
    Text += other.Text;
    return *this;
}

MString& MString::operator+=(const char16_t* text) {
    if (text) Text += text;
    return *this;
}

MString& MString::operator+=(char16_t ch) {
    Text += ch;
    return *this;
}

MString operator+(const MString& a, const MString& b) {
    MString r(a);
    r += b;
    return r;
}

// A null pointer operand counts as empty here and in the overload below, since the constructor and
// += both skip it.
MString operator+(const MString& a, const char16_t* b) {
    MString r(a);
    r += b;
    return r;
}

MString operator+(const char16_t* a, const MString& b) {
    MString r(a);
    r += b;
    return r;
}

// The converted string lives until the end of the full expression, long enough for the constructor
// to copy from the view.
MString MString::FromUtf8(std::string_view utf8) { return MString(std::u16string_view(Utf8ToUtf16(utf8))); }

std::string MString::ToUtf8() const { return Utf16ToUtf8(Text); }

std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    // Enough for any input: one to three bytes give one unit and four bytes give two.
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    // Plain char may be signed; without the cast, bytes from 0x80 up would turn negative and fail
    // the range tests below.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        unsigned c = byte(i);
        // These defaults stand unless a whole sequence proves valid, so a bad byte yields one
        // U+FFFD and decoding resumes at the very next byte. A text cut off after E2 82 gives two
        // of them.
        char32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
            if (i + 1 < n && (byte(i + 1) & 0xC0) == 0x80) {
                cp = ((c & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
                len = 2;
            }
        } else if ((c & 0xF0) == 0xE0) {
            if (i + 2 < n && (byte(i + 1) & 0xC0) == 0x80 && (byte(i + 2) & 0xC0) == 0x80) {
                char32_t v = ((c & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
                // Refuses overlong forms (E0 80 80 would be 0) and surrogates (ED A0 80 would be
                // 0xD800). E2 82 AC passes as 0x20AC.
                if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
                    cp = v;
                    len = 3;
                }
            }
        } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
            if (i + 3 < n && (byte(i + 1) & 0xC0) == 0x80 && (byte(i + 2) & 0xC0) == 0x80 &&
                (byte(i + 3) & 0xC0) == 0x80) {
                char32_t v = ((c & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) |
                             (byte(i + 3) & 0x3Fu);
                // F0 80 80 80 falls below the range and F4 90 80 80 gives 0x110000, above it; both
                // are refused.
                if (v >= 0x10000 && v <= 0x10FFFF) {
                    cp = v;
                    len = 4;
                }
            }
        }
        if (cp >= 0x10000) {
            // Splits the 20 bits left into two halves: 0x1F600 becomes 0xF600, giving D83D and
            // DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
    std::string out;
    // Only a starting size: a unit can need up to three bytes, and the string grows as required.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // Reverses the split above: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra step of i skips the low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // Half a pair has no UTF-8 form, so such a text does not survive a round trip
            // unchanged.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}
