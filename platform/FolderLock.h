// One process owns a settings folder: an advisory lock on a file in it, held until the process ends.
#pragma once

#include <string>

#include "MString.h"

/// The lock file's name inside a settings folder.
inline constexpr char FolderLockName[] = ".pairlane.lock";

/// Holds the lock of one folder while it lives. The lock is the kernel's (flock on FolderLockName), so a
/// process that dies, however it dies, lets go of it; nothing stale is left to clean up.
class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    /// Takes the lock of folder (with or without a trailing "/"). False when another process holds it,
    /// or when the lock file cannot be opened (Error() says why). Taking it again while held is true.
    bool TryLock(const MString& folder);
    /// Lets go of the lock (the file stays: removing it would race with a process about to lock it).
    void Unlock();
    bool Held() const { return Fd >= 0; }
    /// Why the last TryLock failed: empty when another process holds the lock, else the system's reason.
    const std::string& Error() const { return ErrorText; }

private:
    int Fd = -1;
    std::string ErrorText;
};
