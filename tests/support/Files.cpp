/*
 * Makes a uniquely named folder on disk and removes it with its contents when the object dies, and
 * copies whole files to and from strings in binary mode, so no byte is translated.
 */
#include "Files.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace testsupport {

namespace fs = std::filesystem;

TempFolder::TempFolder(const char* prefix) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp writes the real name over the X's inside pattern, so pattern is the path afterwards.
    // On failure Path stays empty and the destructor does nothing.
    if (::mkdtemp(pattern.data()) != nullptr) Path = pattern;
}

TempFolder::~TempFolder() {
    if (Path.empty()) return;
    std::error_code ec;
    // A test may have taken the write permission away from the folder or a file in it.
    fs::permissions(Path, fs::perms::owner_all, fs::perm_options::add, ec);
    // Each directory is opened up while the iterator stands on it, before the increment goes down
    // into it.
    for (auto it = fs::recursive_directory_iterator(Path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(Path, ec);
}

std::string ReadWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteWholeFile(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace testsupport
