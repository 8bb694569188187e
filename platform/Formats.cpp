// Run-time helpers of the platform: numbers, date-time texts and the 8-bit code page.
#include "Formats.h"

#include <cmath>

#include "Exception.h"

// Converts between numbers, dates and text, one way and back, using no shared mutable state, so
// calls need no order. Both date-time texts come from one decoder, which splits a day count into
// calendar parts, and the encoder reverses it through the matching calendar helper. Integer
// parsing is done by one routine that reports failure by its result, and a thin wrapper turns that
// failure into an exception.
MString IntToStr(std::int64_t value) { return MString(value); }

MString IntToHex(std::uint64_t value, int digits) {
    char16_t buf[32];
    int n = 0;
    // Digits are gathered lowest first and reversed at the end: 0x0A with 2 digits gathers "A",
    // then "0", giving "0A". Testing after the first digit makes zero yield "0" instead of
    // nothing.
    do {
        buf[n++] = u"0123456789ABCDEF"[value & 15];
        value >>= 4;
    } while (value != 0);
    while (n < digits && n < 32) buf[n++] = u'0';
    std::u16string out(buf, buf + n);
    return MString(std::u16string(out.rbegin(), out.rend()));
}

bool TryStrToInt(std::u16string_view s, std::int32_t& value) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) {
        negative = s[i] == u'-';
        ++i;
    }
    bool hex = false;
    if (i < s.size() && s[i] == u'$') {
        hex = true;
        ++i;
    } else if (i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
        hex = true;
        i += 2;
    }
    // Catches empty text, a lone sign and a bare "$" or "0x", which would otherwise pass as zero.
    if (i >= s.size()) return false;
    std::uint64_t acc = 0;
    for (; i < s.size(); ++i) {
        char16_t c = s[i];
        unsigned d;
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (hex && c >= u'a' && c <= u'f')
            d = c - u'a' + 10;
        else if (hex && c >= u'A' && c <= u'F')
            d = c - u'A' + 10;
        else
            return false;
        acc = acc * (hex ? 16 : 10) + d;
        // Checked after each digit, so the 64-bit accumulator cannot wrap however long the text
        // is.
        if (acc > 0xFFFFFFFFull) return false;
    }
    if (hex) {
        std::uint32_t bits = static_cast<std::uint32_t>(acc);
        // The sign negates the bit pattern modulo 2^32: "$FFFFFFFF" gives -1 and "-$FFFFFFFF"
        // gives 1.
        if (negative) bits = 0u - bits;
        value = static_cast<std::int32_t>(bits);
        return true;
    }
    if (negative) {
        // The negative range reaches one further, and negating in 64 bits keeps -2147483648 from
        // overflowing.
        if (acc > 2147483648ull) return false;
        value = static_cast<std::int32_t>(-static_cast<std::int64_t>(acc));
    } else {
        if (acc > 2147483647ull) return false;
        value = static_cast<std::int32_t>(acc);
    }
    return true;
}

std::int32_t StrToInt(const MString& text) {
    std::int32_t v = 0;
    if (!TryStrToInt(text.View(), v))
        throw Exception(MString(u"'") + text + u"' is not a valid integer value");
    return v;
}

namespace {

// Days since 1970-01-01 <-> civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
    // Shifts day zero to 0000-03-01. With years starting in March the leap day comes last, so
    // month lengths follow one formula. Day 0 becomes 719468: era 4, year of era 369, day of year
    // 306, which is 1 January 1970.
    z += 719468;
    // Division truncates toward zero, so negative days are biased first to round down: -1 belongs
    // to era -1.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

std::int64_t DaysFromCivil(int y, int m, int d) {
    // January and February count as the end of the previous March-based year, mirroring
    // CivilFromDays.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = static_cast<unsigned>((153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1);
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void Append2(std::u16string& out, int v) {
    out += static_cast<char16_t>(u'0' + (v / 10) % 10);
    out += static_cast<char16_t>(u'0' + v % 10);
}

void AppendInt(std::u16string& out, int v) {
    std::string s = std::to_string(v);
    out.append(s.begin(), s.end());
}

}  // namespace

void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute, int& second) {
    double whole = std::floor(value);
    // Round to the nearest millisecond first, then drop the milliseconds, as the platform does.
    std::int64_t ms = static_cast<std::int64_t>(std::llround((value - whole) * 86400000.0));
    std::int64_t days = static_cast<std::int64_t>(whole);
    // Rounding can reach a full day: a value a fraction of a millisecond before midnight becomes
    // 0:00:00 of the next day, not hour 24.
    if (ms >= 86400000) {
        ms -= 86400000;
        ++days;
    }
    // 25569 is the day number of 1970-01-01 when day 0 is 1899-12-30.
    CivilFromDays(days - 25569, year, month, day);
    std::int64_t secs = ms / 1000;
    hour = static_cast<int>(secs / 3600);
    minute = static_cast<int>((secs / 60) % 60);
    second = static_cast<int>(secs % 60);
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second) {
    double days = static_cast<double>(DaysFromCivil(year, month, day) + 25569);
    // The time is added as a fraction of a day: 9:05:03 is 32703 / 86400. Parts are not
    // range-checked.
    return days + (hour * 3600 + minute * 60 + second) / 86400.0;
}

MString DateToStr(TDateTime value) {
    int y, mo, d, h, mi, s;
    DecodeDateTime(value, y, mo, d, h, mi, s);
    std::u16string out;
    Append2(out, d);
    out += u'.';
    Append2(out, mo);
    out += u'.';
    AppendInt(out, y);
    return MString(out);
}

MString TimeToStr(TDateTime value) {
    int y, mo, d, h, mi, s;
    DecodeDateTime(value, y, mo, d, h, mi, s);
    std::u16string out;
    AppendInt(out, h);
    out += u':';
    Append2(out, mi);
    out += u':';
    Append2(out, s);
    return MString(out);
}

// Both halves decode the same value, so a carry past midnight shows in the date and the time
// alike.
MString DateTimeToStr(TDateTime value) { return DateToStr(value) + u" " + TimeToStr(value); }

char16_t AnsiCharOf(std::uint8_t b) {
    static constexpr char16_t High[128] = {
#include "cp1251_table.inc"
    };
    return b < 0x80 ? static_cast<char16_t>(b) : High[b - 0x80];
}

MString Trim(const MString& text) {
    std::u16string_view v = text.View();
    std::size_t a = 0, e = v.size();
    while (a < e && v[a] <= 32) ++a;
    while (e > a && v[e - 1] <= 32) --e;
    // For text made up only of blanks both ends meet, giving an empty string.
    return MString(v.substr(a, e - a));
}

MString HostPortText(const MString& host, std::int64_t port) {
    const std::u16string_view v = host.View();
    // A host name never holds a colon; an IPv6 literal always does.
    if (v.find(u':') != std::u16string_view::npos && (v.empty() || v.front() != u'['))
        return u"[" + host + u"]:" + IntToStr(port);
    // An empty host also lands here and gives ":502" for port 502.
    return host + u":" + IntToStr(port);
}
