// The in-memory INI file: sections of key=value lines read from a file at once and written back whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "AtomicFile.h"
#include "MString.h"

/// An INI file held in memory. Section and key names are matched without regard to ASCII letter case;
/// sections and keys keep their order (the file's, then new ones in the order written). Lines it does
/// not understand (comments, text without '=') stay where they were; empty lines are dropped and one
/// is written after every section. The text is UTF-8; a UTF-8 byte-order mark is kept, and a file that
/// begins with a UTF-16 mark (little- or big-endian) is read as UTF-16 and written back in the same
/// encoding with its mark. Values are the
/// text after the first '=' without blanks around it, and must not hold line breaks.
/// Not locked: one thread at a time.
class TMemIniFile {
public:
    /// Reads the whole file; a missing file gives an empty copy. Raises Exception when it cannot be read.
    explicit TMemIniFile(const MString& fileName);
    /// Takes text as if it were the file's content; the disk is not read.
    TMemIniFile(const MString& fileName, std::string_view text);
    TMemIniFile(const TMemIniFile&) = delete;
    TMemIniFile& operator=(const TMemIniFile&) = delete;

    const MString& FileName() const { return Name; }

    /// What the file held when this copy was read from it or last written to it; Exists false for a copy
    /// of a file that did not exist or of text given.
    const FileStamp& Stamp() const { return LastStamp; }
    /// True when the file on disk no longer holds what Stamp says (another program changed, replaced or
    /// removed it). Raises Exception when it cannot be read.
    bool ChangedOnDisk() const;

    /// How the text read ended: whether its last line has no line break (the file was cut short, or
    /// written without a final line end), that line's start (blanks trimmed, at most 64 bytes) and the
    /// name of the section it stands in (empty before the first header). What is written since does not
    /// count.
    struct TextEnd {
        bool Open = false;
        std::string Line;
        std::string Section;
    };
    const TextEnd& ReadEnd() const { return End; }

    /// The value as an integer (decimal, "$" or "0x" hexadecimal); the default when missing or not valid.
    std::int32_t ReadInteger(const MString& section, const MString& ident, std::int32_t defaultValue) const;
    /// The value as text; the default when the key is missing.
    MString ReadString(const MString& section, const MString& ident, const MString& defaultValue) const;
    /// True when the value is an integer other than 0; the default when missing or not valid.
    bool ReadBool(const MString& section, const MString& ident, bool defaultValue) const;

    /// Change the in-memory copy only, creating the section or the key at its end where needed. A
    /// section, key or value holding a line break (CR or LF) cannot be kept in the file: Exception, and
    /// nothing changes.
    void WriteInteger(const MString& section, const MString& ident, std::int32_t value);
    void WriteString(const MString& section, const MString& ident, const MString& value);
    /// Writes "1" for true, "0" for false.
    void WriteBool(const MString& section, const MString& ident, bool value);

    /// Removes the key's lines from the section; nothing happens when either is missing.
    void DeleteKey(const MString& section, const MString& ident);

    /// The names of all sections, in order (a repeated section is listed each time; reads use the first).
    std::vector<MString> ReadSections() const;
    /// The key names of the section, in order.
    std::vector<MString> ReadSection(const MString& section) const;
    bool SectionExists(const MString& section) const;

    /// Replaces the whole text with text, as if it had been read from the file.
    void SetText(std::string_view text);
    /// The whole text as UpdateFile writes it (UTF-16 with its mark for a file that was read as UTF-16).
    std::string GetText() const;
    /// Writes the whole in-memory copy to the file, replacing it so that a crash leaves the old file or the
    /// new one. Raises Exception; the in-memory copy is kept either way.
    void UpdateFile();
    /// UpdateFile, but only while the file still holds what Stamp says (ReplaceFileIfUnchanged): false,
    /// the file left as it is, when another program has changed it since. Raises Exception.
    bool UpdateFileIfUnchanged();

private:
    // One stored line: its text in Pool, without blanks around it and without its line end. Raw lines
    // (comments, text without '=') have RawFlag in Len.
    struct Line {
        std::uint32_t Off;
        std::uint32_t Len;
    };
    // A section: its name in Pool and the index in Lines of its first line; it runs to the next
    // section's first line. Sections[0] is the nameless run of lines before the first header.
    struct Section {
        std::uint32_t NameOff;
        std::uint32_t NameLen;
        std::uint32_t First;
    };
    static constexpr std::uint32_t RawFlag = 0x80000000u;

    void Load(std::string&& text);
    std::string_view Text(std::uint32_t off, std::uint32_t len) const;
    std::string_view LineText(const Line& line) const;
    std::string_view SectionName(std::uint32_t section) const;
    std::uint32_t SectionEnd(std::uint32_t section) const;
    /// The first section of that name, or 0 (the nameless run) when there is none.
    std::uint32_t FindSection(std::string_view name) const;
    /// Index in Lines of the section's first key line of that name, or UINT32_MAX.
    std::uint32_t FindKey(std::uint32_t section, std::string_view key) const;
    /// The value of a key line, without blanks around it.
    std::string_view ValueOf(const Line& line) const;
    bool Lookup(const MString& section, const MString& ident, std::string_view& value) const;
    void Write(const MString& section, const MString& ident, std::string_view value);
    std::uint32_t Append(std::string_view text);
    void Compact();

    /// How the file's bytes encode its text.
    enum class Encoding : std::uint8_t { Utf8, Utf16Le, Utf16Be };

    MString Name;
    FileStamp LastStamp;
    TextEnd End;
    Encoding FileEncoding = Encoding::Utf8;
    bool HasBom = false;  // the UTF-8 text begins with a mark (for UTF-16 files, one behind the file's own)
    std::string Pool;                     // the file's text, then the text written since
    std::size_t DeadBytes = 0;            // bytes of Pool no longer referred to
    std::vector<Line> Lines;              // all lines, section after section
    std::vector<Section> Sections;        // in order; Sections[0] is the nameless run
    std::vector<std::uint32_t> ByName;    // section numbers (not 0) sorted by folded name, equal names in order
};
