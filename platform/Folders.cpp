// Folders on disk and the platform's settings roots.
#include "Folders.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The function-local static is built on first use, so the override is ready even if another file's
// static initialiser asks for it. Both the getter and the setter of the shared root work on this
// one string, without a lock.
MString& CommonRootOverride() {
    static MString root;
    return root;
}

// Stops at one character, so "/a//" becomes "/a" but the root "/" stays "/"; an empty path stays
// empty.
std::string StripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool IsDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string HomeFolder() {
    // A relative or empty HOME is passed over in favour of the password database.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    // sysconf gives -1 when the system names no size, hence the fallback of 16384 bytes.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry; only found tells the two cases apart.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

}  // namespace

bool DirectoryExists(const MString& path) { return IsDir(path.ToUtf8()); }

bool ForceDirectories(const MString& path) {
    std::string full = StripTrailingSlashes(path.ToUtf8());
    if (full.empty()) return false;
    if (IsDir(full)) return true;
    // Create each missing level from the top down; a level that appears meanwhile is fine.
    for (std::size_t pos = full.find('/', 1);; pos = full.find('/', pos + 1)) {
        // For "/a/b" the levels are "/a" and then, with pos at npos, the whole path. The search
        // starts at index 1, so the root itself is never a level.
        std::string level = full.substr(0, pos);
        if (!level.empty() && ::mkdir(level.c_str(), 0777) < 0 && errno != EEXIST) return false;
        if (pos == std::string::npos) break;
    }
    // EEXIST is also what mkdir reports for a plain file of that name, so the result rests on this
    // last look.
    return IsDir(full);
}

bool DirectoryWritable(const MString& path) {
    std::string p = path.ToUtf8();
    // Creating or renaming an entry needs search permission on the folder as well as write
    // permission.
    return IsDir(p) && ::access(p.c_str(), W_OK | X_OK) == 0;
}

MString CommonAppDataRoot() {
    const MString& root = CommonRootOverride();
    return root.IsEmpty() ? MString(u"/var/lib") : root;
}

void SetCommonAppDataRoot(const MString& path) { CommonRootOverride() = path; }

MString UserConfigRoot() {
    // Per the XDG base directory convention a relative XDG_CONFIG_HOME is ignored.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        return MString::FromUtf8(StripTrailingSlashes(xdg));
    std::string home = HomeFolder();
    if (home.empty()) return MString();
    // The root as home is handled apart, since appending to "/" would give "//.config".
    return MString::FromUtf8(StripTrailingSlashes(home) == "/" ? "/.config" : StripTrailingSlashes(home) + "/.config");
}
