// The in-memory INI file: parsing, lookups by name, changes and writing back.
#include "TMemIniFile.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "AtomicFile.h"
#include "Exception.h"
#include "Formats.h"

namespace {

// Keeps an INI file as one text pool plus small records that point into it by offset. Load decodes
// the text into Pool and builds Lines (keys and raw lines in file order), Sections (where the
// lines of a section start) and ByName (section numbers sorted by name). Reads go through
// FindSection and FindKey to a view into Pool; writes append new text and redirect a record,
// leaving the old bytes dead until Compact rebuilds the pool. GetText writes the records back in
// order and in the encoding found on loading, and UpdateFile saves that. A change to Lines has to
// shift the starts of the later sections, and a view into Pool does not outlive a change to it.
constexpr std::string_view Bom = "\xEF\xBB\xBF";
constexpr std::uint32_t NoLine = std::numeric_limits<std::uint32_t>::max();
// The pool is addressed with 32-bit offsets; what the file itself may hold is smaller still.
constexpr std::size_t MaxPool = std::numeric_limits<std::uint32_t>::max() - 1;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Folds ASCII letters only. Bytes from 0x80 up stay as they are, so Cyrillic names must match in
// case.
unsigned char Fold(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

// Orders by folded unsigned bytes, a prefix before the longer name. ByName is sorted with this
// order and searched with it, so both must keep using the same function.
int CompareFolded(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = Fold(a[i]), y = Fold(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

enum class LineKind { Empty, Header, Key, Raw };

// What one line is; for a header, name is its trimmed name, otherwise the trimmed line.
LineKind Classify(std::string_view line, std::string_view& text) {
    text = TrimBlanks(line);
    if (text.empty()) return LineKind::Empty;
    // The size test keeps a lone "[" from serving as both brackets. "[ Main ]" gives the name
    // "Main", and "[a=b]" is a header because this test comes before the search for '='.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = TrimBlanks(text.substr(1, text.size() - 2));
        return LineKind::Header;
    }
    // Tested before '=', so "; Port=80" stays a comment and is not found as a key.
    if (text.front() == ';') return LineKind::Raw;
    if (std::memchr(text.data(), '=', text.size()) != nullptr) return LineKind::Key;
    return LineKind::Raw;
}

// Calls f(line) for every line; CR LF, LF and a lone CR all end a line.
template <class F>
void ForEachLine(std::string_view s, std::size_t start, F&& f) {
    std::size_t i = start;
    const std::size_t n = s.size();
    while (i < n) {
        std::size_t e = i;
        while (e < n && s[e] != '\n' && s[e] != '\r') ++e;
        f(s.substr(i, e - i));
        // For "a\r\nb" the first line ends at 1 and the next starts at 3. At the end of the text i
        // passes n, so a final line break adds no empty line.
        if (e + 1 < n && s[e] == '\r' && s[e + 1] == '\n')
            i = e + 2;
        else
            i = e + 1;
    }
}

constexpr std::string_view Utf16LeBom = "\xFF\xFE";
constexpr std::string_view Utf16BeBom = "\xFE\xFF";

// UTF-16 code units to 8-bit text. Every unit is kept: a surrogate without its partner is written as
// the three bytes of its own number (as UTF-8 would, were it allowed), so the text goes back unchanged.
// An odd last byte cannot be a unit and is dropped.
std::string Utf16ToText(std::string_view bytes, bool bigEndian) {
    std::string out;
    // A unit of two bytes becomes at most three, and a pair of four bytes becomes four, so one and
    // a half times the input is enough.
    out.reserve(bytes.size() + bytes.size() / 2);
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) -> std::uint32_t {
        const std::uint32_t a = static_cast<unsigned char>(bytes[2 * i]);
        const std::uint32_t b = static_cast<unsigned char>(bytes[2 * i + 1]);
        return bigEndian ? (a << 8) | b : (b << 8) | a;
    };
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t cp = unit(i);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units) {
            const std::uint32_t low = unit(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra
                // step of i then skips the low half.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// The way back: 8-bit text (as Utf16ToText makes it, with values written since) to UTF-16 units. A
// byte that starts no valid sequence stands for itself (0x80..0xFF as the unit of the same number).
void TextToUtf16(std::string_view text, bool bigEndian, std::string& out) {
    // One byte of text yields at most one unit of two bytes, so this is enough.
    out.reserve(out.size() + 2 * text.size());
    auto put = [&](std::uint32_t u) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        if (bigEndian) {
            out.push_back(hi);
            out.push_back(lo);
        } else {
            out.push_back(lo);
            out.push_back(hi);
        }
    };
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        std::uint32_t cp = c;
        // C0 and C1 are left out as they could only start an overlong form, so two-byte sequences
        // need no range check later.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        }
        // A sequence cut off by the end of the text counts as invalid, and its bytes are then
        // taken one by one.
        bool valid = len > 0 && i + len <= n;
        for (std::size_t k = 1; valid && k < len; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Rejects overlong forms and numbers above 0x10FFFF. Surrogate numbers pass on purpose:
        // Utf16ToText writes an unpaired one as three bytes, and it has to come back as the same
        // unit.
        if (valid && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) valid = false;
        // Plain ASCII comes this way too, since its len is 0. After a broken sequence just one
        // byte is consumed, so a valid sequence right behind it is still recognised.
        if (!valid) {
            put(c);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            // 0x1F600 less 0x10000 is 0xF600; its upper ten bits give D83D and its lower ten DE00.
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
        i += len;
    }
}

}  // namespace

TMemIniFile::TMemIniFile(const MString& fileName) : Name(fileName) {
    std::string text;
    ReadWholeFile(fileName, text, LastStamp);
    Load(std::move(text));
}

TMemIniFile::TMemIniFile(const MString& fileName, std::string_view text) : Name(fileName) { SetText(text); }

void TMemIniFile::SetText(std::string_view text) {
    // Checked here as well as in Load, so that an oversized text is refused before it is copied.
    if (text.size() > MaxWholeFileSize) throw Exception("INI text too large");
    Load(std::string(text));
}

void TMemIniFile::Load(std::string&& text) {
    if (text.size() > MaxWholeFileSize) throw Exception("INI text too large");
    // A UTF-16 mark counts behind blank bytes as well, as the UTF-8 mark does below: those blanks are
    // dropped on reading, and the saved text would otherwise begin with the mark and read differently.
    std::size_t markAt = 0;
    while (markAt < text.size() && (IsBlank(text[markAt]) || text[markAt] == '\r' || text[markAt] == '\n')) ++markAt;
    const std::string_view head = std::string_view(text).substr(markAt, 2);
    FileEncoding = head == Utf16LeBom ? Encoding::Utf16Le : head == Utf16BeBom ? Encoding::Utf16Be : Encoding::Utf8;
    if (FileEncoding == Encoding::Utf8)
        Pool = std::move(text);
    else
        Pool = Utf16ToText(std::string_view(text).substr(markAt + 2), FileEncoding == Encoding::Utf16Be);
    DeadBytes = 0;
    Lines.clear();
    Sections.clear();
    ByName.clear();
    // Blank lines and blanks before the mark are dropped on reading anyway; a mark behind them would
    // otherwise come out first in the saved text and be taken for the file's own mark next time.
    std::size_t start = 0;
    while (start < Pool.size() && (IsBlank(Pool[start]) || Pool[start] == '\r' || Pool[start] == '\n')) ++start;
    HasBom = std::string_view(Pool).substr(start, Bom.size()) == Bom;
    start = HasBom ? start + Bom.size() : 0;

    // Count first so that every array is allocated once at its final size: a large file must not cost
    // more than a few times its own size.
    std::size_t lineCount = 0, sectionCount = 1;
    ForEachLine(Pool, start, [&](std::string_view line) {
        std::string_view t;
        switch (Classify(line, t)) {
        case LineKind::Empty: break;
        case LineKind::Header: ++sectionCount; break;
        default: ++lineCount; break;
        }
    });
    Lines.reserve(lineCount);
    Sections.reserve(sectionCount);
    ByName.reserve(sectionCount - 1);

    Sections.push_back(Section{0, 0, 0});
    const char* base = Pool.data();
    auto offsetOf = [base](std::string_view t) { return static_cast<std::uint32_t>(t.data() - base); };
    ForEachLine(Pool, start, [&](std::string_view line) {
        std::string_view t;
        switch (Classify(line, t)) {
        case LineKind::Empty: break;
        case LineKind::Header:
            Sections.push_back(
                Section{offsetOf(t), static_cast<std::uint32_t>(t.size()), static_cast<std::uint32_t>(Lines.size())});
            break;
        case LineKind::Key: Lines.push_back(Line{offsetOf(t), static_cast<std::uint32_t>(t.size())}); break;
        case LineKind::Raw: Lines.push_back(Line{offsetOf(t), static_cast<std::uint32_t>(t.size()) | RawFlag}); break;
        }
    });

    // A line break ends the text as the program writes it; without one the last line may be cut.
    End = TextEnd();
    const std::size_t last = Pool.find_last_not_of(" \t");
    if (last != std::string::npos && last >= start && Pool[last] != '\n' && Pool[last] != '\r') {
        const std::size_t lineStart = Pool.find_last_of("\r\n", last);
        const std::size_t from = lineStart == std::string::npos || lineStart + 1 < start ? start : lineStart + 1;
        std::string_view line = std::string_view(Pool).substr(from);
        std::string_view header;
        const bool isHeader = Classify(line, header) == LineKind::Header;
        End.Open = true;
        End.Line = std::string(TrimBlanks(line).substr(0, 64));
        End.Section = std::string(isHeader ? header : SectionName(static_cast<std::uint32_t>(Sections.size() - 1)));
    }

    for (std::uint32_t s = 1; s < Sections.size(); ++s) ByName.push_back(s);
    // Equal names stay in file order, so a lookup finds the first; the tie-break spares stable_sort's buffer.
    std::sort(ByName.begin(), ByName.end(), [this](std::uint32_t a, std::uint32_t b) {
        int c = CompareFolded(SectionName(a), SectionName(b));
        return c < 0 || (c == 0 && a < b);
    });
}

std::string_view TMemIniFile::Text(std::uint32_t off, std::uint32_t len) const {
    return std::string_view(Pool).substr(off, len);
}

std::string_view TMemIniFile::LineText(const Line& line) const { return Text(line.Off, line.Len & ~RawFlag); }

std::string_view TMemIniFile::SectionName(std::uint32_t section) const {
    return Text(Sections[section].NameOff, Sections[section].NameLen);
}

std::uint32_t TMemIniFile::SectionEnd(std::uint32_t section) const {
    return section + 1 < Sections.size() ? Sections[section + 1].First : static_cast<std::uint32_t>(Lines.size());
}

// Binary search over ByName. Of several sections with the same name the first in the file is
// found, so keys in the later ones are not reached by name.
std::uint32_t TMemIniFile::FindSection(std::string_view name) const {
    auto it = std::lower_bound(ByName.begin(), ByName.end(), name, [this](std::uint32_t s, std::string_view n) {
        return CompareFolded(SectionName(s), n) < 0;
    });
    if (it != ByName.end() && CompareFolded(SectionName(*it), name) == 0) return *it;
    return 0;
}

// Scans the section in file order, so the first of repeated keys wins. Raw lines are passed over
// even when they contain '='.
std::uint32_t TMemIniFile::FindKey(std::uint32_t section, std::string_view key) const {
    for (std::uint32_t i = Sections[section].First, end = SectionEnd(section); i < end; ++i) {
        const Line& line = Lines[i];
        if (line.Len & RawFlag) continue;
        std::string_view t = LineText(line);
        // A line no longer than the key has no room for '='.
        if (t.size() <= key.size()) continue;
        if (CompareFolded(t.substr(0, key.size()), key) != 0) continue;
        std::size_t j = key.size();
        while (j < t.size() && IsBlank(t[j])) ++j;
        // For the key "Port", "Port = 80" matches after the blank is skipped, while "Portable=1"
        // stops at 'a' and does not.
        if (j < t.size() && t[j] == '=') return i;
    }
    return NoLine;
}

std::string_view TMemIniFile::ValueOf(const Line& line) const {
    std::string_view t = LineText(line);
    // Cuts at the first '=', so "a = b=c" has the value "b=c". Key lines contain one, both when
    // loaded and when written.
    return TrimBlanks(t.substr(t.find('=') + 1));
}

// The view given back points into Pool and is good until the next change, so the readers convert
// it at once. value is left alone when the result is false.
bool TMemIniFile::Lookup(const MString& section, const MString& ident, std::string_view& value) const {
    std::uint32_t s = FindSection(section.ToUtf8());
    if (s == 0) return false;
    std::uint32_t i = FindKey(s, ident.ToUtf8());
    if (i == NoLine) return false;
    value = ValueOf(Lines[i]);
    return true;
}

std::int32_t TMemIniFile::ReadInteger(const MString& section, const MString& ident, std::int32_t defaultValue) const {
    std::string_view value;
    if (!Lookup(section, ident, value)) return defaultValue;
    std::int32_t result;
    // Text that is not a number gives the default, just as a missing key does.
    if (!TryStrToInt(Utf8ToUtf16(value), result)) return defaultValue;
    return result;
}

MString TMemIniFile::ReadString(const MString& section, const MString& ident, const MString& defaultValue) const {
    std::string_view value;
    // The default stands in for a missing key or section; a key with nothing after '=' gives its
    // empty value.
    if (!Lookup(section, ident, value)) return defaultValue;
    return MString::FromUtf8(value);
}

bool TMemIniFile::ReadBool(const MString& section, const MString& ident, bool defaultValue) const {
    // Any number other than 0 reads as true. The default passes through as 1 or 0, so it also
    // applies to text that is no number.
    return ReadInteger(section, ident, defaultValue ? 1 : 0) != 0;
}

void TMemIniFile::WriteInteger(const MString& section, const MString& ident, std::int32_t value) {
    Write(section, ident, std::to_string(value));
}

void TMemIniFile::WriteString(const MString& section, const MString& ident, const MString& value) {
    Write(section, ident, value.ToUtf8());
}

void TMemIniFile::WriteBool(const MString& section, const MString& ident, bool value) {
    Write(section, ident, value ? "1" : "0");
}

// Adds text to the pool and returns its offset. text must not point into Pool, which may be
// reallocated or rebuilt here; Write passes its own strings.
std::uint32_t TMemIniFile::Append(std::string_view text) {
    if (Pool.size() + text.size() > MaxPool) {
        // Rebuilding changes the offsets in Lines and Sections, but not their order or number, so
        // indexes a caller holds stay right.
        Compact();
        if (Pool.size() + text.size() > MaxPool) throw Exception("INI text too large");
    }
    std::uint32_t off = static_cast<std::uint32_t>(Pool.size());
    Pool.append(text);
    return off;
}

void TMemIniFile::Write(const MString& section, const MString& ident, std::string_view value) {
    const std::string name = section.ToUtf8();
    const std::string key = ident.ToUtf8();
    // A line break would end the line early and the rest would read as lines of their own (a section
    // header, another key): such a value is refused, and the copy stays as it was.
    for (std::string_view part : {std::string_view(name), std::string_view(key), value})
        if (part.find_first_of("\r\n") != std::string_view::npos)
            throw Exception("INI text cannot hold a line break: [" + name.substr(0, 64) + "] " + key.substr(0, 64));
    std::string line;
    line.reserve(key.size() + 1 + value.size());
    line.append(key).append(1, '=').append(value);
    if (line.size() >= RawFlag) throw Exception("INI value too large");

    std::uint32_t s = FindSection(name);
    if (s == 0) {
        std::uint32_t off = Append(name);
        Sections.push_back(Section{off, static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(Lines.size())});
        s = static_cast<std::uint32_t>(Sections.size() - 1);
        auto at = std::upper_bound(ByName.begin(), ByName.end(), std::string_view(name),
                                   [this](std::string_view n, std::uint32_t x) { return CompareFolded(n, SectionName(x)) < 0; });
        ByName.insert(at, s);
    }

    std::uint32_t i = FindKey(s, key);
    if (i != NoLine) {
        if (LineText(Lines[i]) == line) return;
        DeadBytes += Lines[i].Len & ~RawFlag;
        Lines[i] = Line{Append(line), static_cast<std::uint32_t>(line.size())};
    } else {
        std::uint32_t end = SectionEnd(s);
        Lines.insert(Lines.begin() + end, Line{Append(line), static_cast<std::uint32_t>(line.size())});
        for (std::size_t t = s + 1; t < Sections.size(); ++t) ++Sections[t].First;
    }
    // Saving again and again replaces values; drop the old texts once they are half the pool.
    if (DeadBytes > 4096 && DeadBytes > Pool.size() / 2) Compact();
}

void TMemIniFile::DeleteKey(const MString& section, const MString& ident) {
    const std::uint32_t s = FindSection(section.ToUtf8());
    if (s == 0) return;
    const std::string key = ident.ToUtf8();
    // Every line of the key goes, or a repeated key would show its next value instead.
    for (std::uint32_t i = FindKey(s, key); i != NoLine; i = FindKey(s, key)) {
        // Counted before the erase, while the record still holds the length. The bytes themselves
        // stay in Pool until a later Compact.
        DeadBytes += Lines[i].Len & ~RawFlag;
        Lines.erase(Lines.begin() + i);
        for (std::size_t t = s + 1; t < Sections.size(); ++t) --Sections[t].First;
    }
}

// Copies the names and lines still in use into a new pool and redirects their records. Brackets,
// blank lines and other text that belongs to no record goes too, although DeadBytes does not count
// it.
void TMemIniFile::Compact() {
    std::string fresh;
    // Reserved before a record changes: the texts in use fit in this, so the appends below need no
    // further memory and cannot fail with the offsets half moved.
    fresh.reserve(Pool.size() - std::min(DeadBytes, Pool.size()));
    for (std::size_t s = 1; s < Sections.size(); ++s) {
        std::string_view n = SectionName(static_cast<std::uint32_t>(s));
        Sections[s].NameOff = static_cast<std::uint32_t>(fresh.size());
        fresh.append(n);
    }
    for (Line& line : Lines) {
        // Taken before Off is overwritten, since it still has to be read from the old pool.
        std::string_view t = LineText(line);
        line.Off = static_cast<std::uint32_t>(fresh.size());
        fresh.append(t);
    }
    // Swapped only after both loops, because the names and lines are read from the old pool until
    // then.
    Pool.swap(fresh);
    DeadBytes = 0;
}

std::vector<MString> TMemIniFile::ReadSections() const {
    std::vector<MString> names;
    names.reserve(Sections.size() - 1);
    // Goes in file order and leaves out section 0; a name that appears twice is listed twice.
    for (std::uint32_t s = 1; s < Sections.size(); ++s) names.push_back(MString::FromUtf8(SectionName(s)));
    return names;
}

// Lists the keys of the first section with this name in file order, repeated ones included, and
// without raw lines. An unknown section gives an empty list.
std::vector<MString> TMemIniFile::ReadSection(const MString& section) const {
    std::vector<MString> keys;
    std::uint32_t s = FindSection(section.ToUtf8());
    if (s == 0) return keys;
    for (std::uint32_t i = Sections[s].First, end = SectionEnd(s); i < end; ++i) {
        if (Lines[i].Len & RawFlag) continue;
        std::string_view t = LineText(Lines[i]);
        keys.push_back(MString::FromUtf8(TrimBlanks(t.substr(0, t.find('=')))));
    }
    return keys;
}

bool TMemIniFile::SectionExists(const MString& section) const { return FindSection(section.ToUtf8()) != 0; }

// Rebuilds the text from the records: comments and order are kept, while line ends become CR LF,
// and blank lines are dropped except for one written after each section.
std::string TMemIniFile::GetText() const {
    std::size_t size = Bom.size() + 2;
    // Six is the two brackets, the CR LF behind the header and the blank line after the section.
    for (std::size_t s = 1; s < Sections.size(); ++s) size += Sections[s].NameLen + 6;
    for (const Line& line : Lines) size += (line.Len & ~RawFlag) + 2;
    std::string out;
    out.reserve(size);
    if (HasBom) out.append(Bom);
    auto appendLines = [&](std::uint32_t s) {
        for (std::uint32_t i = Sections[s].First, end = SectionEnd(s); i < end; ++i)
            out.append(LineText(Lines[i])).append("\r\n");
    };
    appendLines(0);
    // The blank line is written only if lines stand before the first header; otherwise the text
    // would start with an empty line.
    if (SectionEnd(0) > 0) out.append("\r\n");
    for (std::uint32_t s = 1; s < Sections.size(); ++s) {
        out.append(1, '[').append(SectionName(s)).append("]\r\n");
        appendLines(s);
        out.append("\r\n");
    }
    if (FileEncoding == Encoding::Utf8) return out;
    const bool bigEndian = FileEncoding == Encoding::Utf16Be;
    // The mark goes in first and TextToUtf16 appends behind it, so the next Load recognises the
    // same encoding.
    std::string wide(bigEndian ? Utf16BeBom : Utf16LeBom);
    TextToUtf16(out, bigEndian, wide);
    return wide;
}

void TMemIniFile::UpdateFile() {
    if (Name.IsEmpty()) throw Exception("INI file has no file name");
    const std::string text = GetText();
    ReplaceFile(Name, text);
    LastStamp = StampOfText(text);
}

bool TMemIniFile::UpdateFileIfUnchanged() {
    if (Name.IsEmpty()) throw Exception("INI file has no file name");
    return ReplaceFileIfUnchanged(Name, GetText(), LastStamp, &LastStamp);
}

bool TMemIniFile::ChangedOnDisk() const {
    if (Name.IsEmpty()) return false;
    return !CurrentStamp(Name).SameContent(LastStamp);
}
