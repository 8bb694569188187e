// Whole-file reads and crash-safe replacement of a file (temporary file, flush, rename).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "MString.h"

/// The largest file ReadWholeFile accepts.
constexpr std::size_t MaxWholeFileSize = std::size_t{1} << 30;

/// Reads the whole file into text. False (text empty) when the file does not exist; raises Exception
/// when it exists but cannot be read, is a folder or is larger than MaxWholeFileSize.
bool ReadWholeFile(const MString& path, std::string& text);

/// Replaces the file with text so that a crash at any moment leaves either the old file or the new one,
/// whole: writes a temporary file of its own beside it (path + ".tmp." + process id + "." + a number),
/// flushes it to disk, renames it over path and flushes the folder. A symbolic link is saved through:
/// its final target is replaced and the link stays. Temporary files left by killed processes are
/// removed by the next call. Raises Exception.
void ReplaceFile(const MString& path, std::string_view text);
