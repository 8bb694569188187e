// Files for tests: a fresh folder that goes away with everything in it, and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

/// A fresh folder in the system's temporary folder, named prefix-XXXXXX; removed with everything in it
/// (made writable first) at destruction.
class TempFolder {
public:
    explicit TempFolder(const char* prefix = "pairlane-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    /// The path of name inside the folder, as text.
    std::string operator/(std::string_view name) const { return (Path / name).string(); }

    std::filesystem::path Path;  // empty when the folder could not be made
};

/// The file's bytes as they are; empty when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& path);
/// Replaces the file's contents with text, byte for byte.
void WriteWholeFile(const std::filesystem::path& path, std::string_view text);

}  // namespace testsupport
