// Whole-file reads and crash-safe replacement of a file (temporary file, flush, rename).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "MString.h"

/// The largest file ReadWholeFile accepts.
constexpr std::size_t MaxWholeFileSize = std::size_t{1} << 30;

/// What a file held when this process last read or wrote it, to tell whether another program has changed
/// it since: whether it existed, its size and a hash of its bytes (the hash is this process's own; stamps
/// are compared within one process only).
struct FileStamp {
    bool Exists = false;
    std::uint64_t Size = 0;
    std::uint64_t Hash = 0;
    /// The same bytes (or both missing). A file touched, or written again with the same bytes, loses
    /// nothing when it is replaced.
    bool SameContent(const FileStamp& other) const {
        return Exists == other.Exists && Size == other.Size && Hash == other.Hash;
    }
};

/// The stamp of text as a file's content.
FileStamp StampOfText(std::string_view text);

/// Reads the whole file into text. False (text empty) when the file does not exist; raises Exception
/// when it exists but cannot be read, is a folder or is larger than MaxWholeFileSize.
bool ReadWholeFile(const MString& path, std::string& text);
/// The same, with the stamp of what was read (Exists false for a missing file).
bool ReadWholeFile(const MString& path, std::string& text, FileStamp& stamp);
/// The file's stamp as it stands now (it is read whole for its hash). Raises as ReadWholeFile.
FileStamp CurrentStamp(const MString& path);

/// Replaces the file with text so that a crash at any moment leaves either the old file or the new one,
/// whole: writes a temporary file of its own beside it (path + ".tmp." + process id + "." + a number),
/// flushes it to disk, renames it over path and flushes the folder. A symbolic link is saved through:
/// its final target is replaced and the link stays. Temporary files left by killed processes are
/// removed by the next call. Raises Exception.
void ReplaceFile(const MString& path, std::string_view text);

/// ReplaceFile, but only while the file holds what expected says (missing, when expected says so): false,
/// and the file left as another program made it, when it does not. The check cannot be raced by a program
/// that replaces the file by renaming: the new file is exchanged with the old one in one step
/// (renameat2 RENAME_EXCHANGE), the old one is checked, and exchanged back when it was not the one
/// expected. On a file system without that exchange the check comes just before the rename. On success
/// written (when given) is the new file's stamp. Raises Exception as ReplaceFile.
bool ReplaceFileIfUnchanged(const MString& path, std::string_view text, const FileStamp& expected,
                            FileStamp* written = nullptr);
