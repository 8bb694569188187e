// Whole-file reads and crash-safe replacement of a file.
#include "AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "Exception.h"
#include "NetSocket.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& path, int error) {
    throw Exception(std::string(what) + " " + path + ": " + platform::ErrorText(error));
}

class FileHandle {
public:
    explicit FileHandle(int fd) : Fd(fd) {}
    ~FileHandle() {
        if (Fd >= 0) ::close(Fd);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    /// Closes now and reports the error close gives (a delayed write error on some file systems).
    int Close() {
        int r = ::close(Fd);
        Fd = -1;
        return r < 0 ? errno : 0;
    }
    int Fd;
};

[[noreturn]] void FailAndRemove(FileHandle& file, const std::string& temp, const std::string& name, int error) {
    if (file.Fd >= 0) file.Close();
    ::unlink(temp.c_str());
    Fail("Cannot write file", name, error);
}

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

constexpr int MaxLinkDepth = 40;  // as the kernel's own limit on links followed in one path

// The file a chain of symbolic links ends in; the path itself when it is no link. A link to a file
// that does not exist yet names the file to create.
std::string FinalTarget(std::string path) {
    for (int depth = 0; depth < MaxLinkDepth; ++depth) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) < 0 || !S_ISLNK(st.st_mode)) return path;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return path;
        target.resize(static_cast<std::size_t>(n));
        if (target.empty()) return path;
        path = target.front() == '/' ? target : FolderOf(path) + "/" + target;
    }
    return path;  // a loop of links: the save fails on it with the system's reason
}

// Creates the temporary file beside name under a name no other process uses: name + ".tmp." + the
// process id + "." + a number. Two programs saving into one folder never write into each other's file.
int CreateTemporary(const std::string& name, std::string& temp) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
        int fd;
        do {
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Removes what saves that were killed left behind: temporary files of processes that no longer
// exist, and the fixed-name temporary file of earlier versions.
void RemoveStaleTemporaries(const std::string& folder, const std::string& base) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    const std::string prefix = base + ".tmp";
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view leaf(entry->d_name);
        if (leaf.substr(0, prefix.size()) != prefix) continue;
        bool stale = leaf.size() == prefix.size();
        if (!stale && leaf[prefix.size()] == '.') {
            const long pid = std::strtol(entry->d_name + prefix.size() + 1, nullptr, 10);
            stale = pid > 0 && pid != self && ::kill(static_cast<pid_t>(pid), 0) < 0 && errno == ESRCH;
        }
        if (stale) ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace

FileStamp StampOfText(std::string_view text) {
    FileStamp stamp;
    stamp.Exists = true;
    stamp.Size = text.size();
    stamp.Hash = std::hash<std::string_view>{}(text);
    return stamp;
}

bool ReadWholeFile(const MString& path, std::string& text) {
    FileStamp ignored;
    return ReadWholeFile(path, text, ignored);
}

bool ReadWholeFile(const MString& path, std::string& text, FileStamp& stamp) {
    text.clear();
    stamp = FileStamp();
    const std::string name = path.ToUtf8();
    int fd;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        Fail("Cannot open file", name, errno);
    }
    FileHandle file(fd);
    struct stat st {};
    if (::fstat(fd, &st) < 0) Fail("Cannot read file", name, errno);
    if (S_ISDIR(st.st_mode)) Fail("Cannot read file", name, EISDIR);
    if (st.st_size > 0 && static_cast<std::size_t>(st.st_size) > MaxWholeFileSize)
        Fail("Cannot read file", name, EFBIG);
    text.reserve(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0));
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail("Cannot read file", name, errno);
        }
        if (n == 0) break;
        // The file may grow while it is read; the limit holds all the same.
        if (text.size() + static_cast<std::size_t>(n) > MaxWholeFileSize) Fail("Cannot read file", name, EFBIG);
        text.append(chunk, static_cast<std::size_t>(n));
    }
    stamp = StampOfText(text);
    return true;
}

FileStamp CurrentStamp(const MString& path) {
    std::string text;
    FileStamp stamp;
    ReadWholeFile(path, text, stamp);
    return stamp;
}

namespace {

// Writes text into a temporary file of its own beside name (see CreateTemporary) with the access rights
// of the file it is to replace, flushed to disk; returns its path. Raises Exception, leaving nothing.
std::string WriteTemporary(const std::string& name, std::string_view text) {
    std::string temp;
    int fd = CreateTemporary(name, temp);
    if (fd < 0) Fail("Cannot write file", name, errno);
    FileHandle file(fd);
    auto failAndRemove = [&](int error) { FailAndRemove(file, temp, name, error); };

    // The new file keeps the access rights of the one it replaces.
    struct stat old {};
    if (::stat(name.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (::fchmod(fd, old.st_mode & 07777) < 0) failAndRemove(errno);
    }

    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failAndRemove(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename makes it the file; otherwise a power cut after the rename
    // could leave an empty file under the old name.
    if (::fsync(fd) < 0) failAndRemove(errno);
    if (int error = file.Close(); error != 0) failAndRemove(error);
    return temp;
}

// Flushes the folder so that a rename in it survives a power cut, then removes what killed saves left.
// Some file systems refuse to flush a folder; the file is in place by now, so that is not an error.
void Settle(const std::string& name) {
    const std::string folder = FolderOf(name);
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    RemoveStaleTemporaries(folder, name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1));
}

[[noreturn]] void FailRemovingTemporary(const std::string& temp, const std::string& name, int error) {
    ::unlink(temp.c_str());
    Fail("Cannot write file", name, error);
}

// A rename's answer meaning that this file system (or kernel) has no such kind of rename.
bool RenameKindMissing(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

FileStamp StampOrNothing(const std::string& path) {
    try {
        return CurrentStamp(MString::FromUtf8(path));
    } catch (const Exception&) {
        return FileStamp();
    }
}

bool Exchange(const std::string& a, const std::string& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// After an exchange found theirs (not the file expected) under temp: theirs goes back to name. Should a
// newer file have been renamed over name while this save's file stood there, that newer one is the one
// that belongs there, and the one it replaced is dropped. A file this cannot place is left under the
// temporary name rather than removed.
void PutBack(const std::string& name, const std::string& temp, const FileStamp& mine, const FileStamp& theirs) {
    if (!Exchange(temp, name)) Fail("Cannot restore file", name, errno);
    for (int tries = 0; tries < 4; ++tries) {
        const FileStamp here = StampOrNothing(temp);
        if (here.SameContent(mine) || here.SameContent(theirs)) {
            ::unlink(temp.c_str());
            return;
        }
        if (!Exchange(temp, name)) return;
    }
}

}  // namespace

void ReplaceFile(const MString& path, std::string_view text) {
    // A link is saved through: the new file replaces the link's target and the link stays, so a file
    // the operator keeps elsewhere (a synchronised folder) goes on receiving the saves.
    const std::string name = FinalTarget(path.ToUtf8());
    const std::string temp = WriteTemporary(name, text);
    if (::rename(temp.c_str(), name.c_str()) < 0) FailRemovingTemporary(temp, name, errno);
    Settle(name);
}

bool ReplaceFileIfUnchanged(const MString& path, std::string_view text, const FileStamp& expected,
                            FileStamp* written) {
    const std::string name = FinalTarget(path.ToUtf8());
    const MString nameText = MString::FromUtf8(name);
    // Refused at once when the file has changed already: the common case, and no exchange is undone.
    if (!CurrentStamp(nameText).SameContent(expected)) return false;
    const std::string temp = WriteTemporary(name, text);
    auto refuse = [&] {
        ::unlink(temp.c_str());
        return false;
    };
    if (expected.Exists) {
        if (Exchange(temp, name)) {
            // The old file now stands under the temporary name. Another program that renamed its file over
            // this one before the exchange is seen here, and gets its file back; one that renames after
            // it replaces the new file, and its file stands as well.
            const FileStamp old = StampOrNothing(temp);  // unreadable now: not the file expected
            if (!old.SameContent(expected)) {
                PutBack(name, temp, StampOfText(text), old);
                return false;
            }
            ::unlink(temp.c_str());
        } else if (errno == ENOENT) {
            return refuse();  // the file went away
        } else if (RenameKindMissing(errno)) {
            if (!CurrentStamp(nameText).SameContent(expected)) return refuse();
            if (::rename(temp.c_str(), name.c_str()) < 0) FailRemovingTemporary(temp, name, errno);
        } else {
            FailRemovingTemporary(temp, name, errno);
        }
    } else {
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) < 0) {
            if (errno == EEXIST) return refuse();  // made by another program meanwhile
            if (!RenameKindMissing(errno)) FailRemovingTemporary(temp, name, errno);
            if (CurrentStamp(nameText).Exists) return refuse();
            if (::rename(temp.c_str(), name.c_str()) < 0) FailRemovingTemporary(temp, name, errno);
        }
    }
    Settle(name);
    if (written) *written = StampOfText(text);
    return true;
}
