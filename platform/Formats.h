// Run-time helpers of the platform: numbers, date-time texts (Russian forms) and the 8-bit code page.
#pragma once

#include <cstdint>
#include <string_view>

#include "MString.h"
#include "SysTypes.h"

/// Decimal text of a signed number.
MString IntToStr(std::int64_t value);
/// Upper-case hexadecimal digits, zero-padded to at least digits (0x0A, 2 -> "0A").
MString IntToHex(std::uint64_t value, int digits);
/// Writes the two upper-case hex digits of b into out[0], out[1].
inline void ByteToHex(std::uint8_t b, char16_t* out) {
    constexpr char16_t digits[] = u"0123456789ABCDEF";
    out[0] = digits[b >> 4];
    out[1] = digits[b & 15];
}

/// Whole 32-bit number from text: optional blanks before, optional sign, decimal digits or "$"/"0x"
/// hexadecimal (up to FFFFFFFF, taken as the 32-bit pattern); nothing after. False when not valid.
bool TryStrToInt(std::u16string_view text, std::int32_t& value);
/// As TryStrToInt; raises Exception "'%s' is not a valid integer value" when not valid.
std::int32_t StrToInt(const MString& text);

/// "07.02.2017 9:05:03": short date, a blank, long time.
MString DateTimeToStr(TDateTime value);
/// "07.02.2017".
MString DateToStr(TDateTime value);
/// "9:05:03": hours without a leading zero, minutes and seconds with two digits. 0 gives "0:00:00".
MString TimeToStr(TDateTime value);

/// Splits a date-time into its calendar parts.
void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute, int& second);
/// Builds a date-time from calendar parts.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second);

/// The character that byte b stands for in the single-byte code page of character mode (Windows-1251).
char16_t AnsiCharOf(std::uint8_t b);

/// Removes every leading and trailing character of code 32 or below.
MString Trim(const MString& text);

/// "host:port", an IPv6 literal in brackets so that its port stays apart from it: "10.0.0.7:502",
/// "[::1]:5502". A host that already has its brackets keeps them.
MString HostPortText(const MString& host, std::int64_t port);
