// The system's own text value: 16-bit characters (UTF-16 code units) with an explicit length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// A text of UTF-16 code units. Copies are deep; any thread may use its own copies.
class MString {
public:
    MString();
    MString(const char16_t* text);  // null or empty gives an empty text
    MString(const char16_t* text, std::int32_t length);
    MString(std::u16string_view text);
    explicit MString(std::int64_t value);  // decimal text
    MString(const MString& other);
    MString(MString&& other) noexcept;
    ~MString();

    MString& operator=(const MString& other);
    MString& operator=(MString&& other) noexcept;
    MString& operator=(const char16_t* text);

    MString& operator+=(const MString& other);
    MString& operator+=(const char16_t* text);
    MString& operator+=(char16_t ch);

    friend MString operator+(const MString& a, const MString& b);
    friend MString operator+(const MString& a, const char16_t* b);
    friend MString operator+(const char16_t* a, const MString& b);
    friend bool operator==(const MString& a, const MString& b) { return a.Text == b.Text; }

    /// Number of UTF-16 code units.
    std::int32_t Length() const { return static_cast<std::int32_t>(Text.size()); }
    bool IsEmpty() const { return Text.empty(); }
    /// Zero-terminated characters; never a null pointer.
    const char16_t* c_str() const { return Text.c_str(); }
    std::u16string_view View() const { return Text; }
    const std::u16string& Str() const { return Text; }
    std::u16string& Str() { return Text; }
    void Reserve(std::int32_t n) { Text.reserve(static_cast<std::size_t>(n)); }

    /// Conversions to and from UTF-8 (invalid input becomes U+FFFD).
    static MString FromUtf8(std::string_view utf8);
    std::string ToUtf8() const;

private:
    static void InitLocaleOnce();
    std::u16string Text;
};

/// UTF-16 <-> UTF-8 helpers used by the platform layer.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
