// The settings folder's owner lock.
#include "FolderLock.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "NetSocket.h"

FolderLock::~FolderLock() { Unlock(); }

bool FolderLock::TryLock(const MString& folder) {
    if (Fd >= 0) return true;
    ErrorText.clear();
    std::string path = folder.ToUtf8();
    if (!path.empty() && path.back() != '/') path += '/';
    path += FolderLockName;
    // Read-only is enough for flock, and lets a user lock a shared folder's file that another user made.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        ErrorText = path + ": " + platform::ErrorText(errno);
        return false;
    }
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno != EWOULDBLOCK) ErrorText = path + ": " + platform::ErrorText(errno);
        ::close(fd);
        return false;
    }
    Fd = fd;
    return true;
}

void FolderLock::Unlock() {
    if (Fd >= 0) {
        ::close(Fd);  // closing the only descriptor of the open file releases the flock
        Fd = -1;
    }
}
