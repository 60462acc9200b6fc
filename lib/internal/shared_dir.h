// Files root keeps in directories that other users can write ("/tmp"):
// what another user planted there (a link, a FIFO, a directory, a file of
// theirs or a second hard link of a root file) is never written through and
// never taken as a root-made marker.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "internal/scoped.h"

namespace orva {

// The directory holding path can be written by others than root (it is
// writable by group or others, or not owned by root).
bool InSharedDir(const char* path);

// Whether a status (from lstat or fstat) is one root made: of the given type
// (S_IFREG, S_IFDIR; 0 accepts any type but a link), owned by root, not
// writable by others (by its group only when that is root's group), and for a
// regular file its only link.
bool TrustedStat(const struct stat& st, mode_t type);

// lstat of path and TrustedStat. Anything there that does not count is
// logged with why.
bool TrustedEntry(const char* path, mode_t type);

// Removes whatever is at path without following links; a directory of
// another user's goes with everything in it, a directory of root's stays
// (EISDIR). 0 also when nothing was there, else -1 with errno set.
int RemoveEntry(const char* path);

// Opens path for writing (flags: O_WRONLY or O_RDWR, O_TRUNC, O_APPEND). A
// root-owned regular file that is its only link is kept and opened as it is;
// anything else at the path is removed and the file created anew with
// O_CREAT|O_EXCL|O_NOFOLLOW and mode. Never blocks on a FIFO. The result is
// close-on-exec; an empty owner with errno set on failure. With rootFifo a
// FIFO that root made (see TrustedStat) is kept too, and stays non-blocking
// so that a full one drops a write rather than stop the writer.
UniqueFd OpenSharedFile(const char* path, int flags, mode_t mode, bool rootFifo = false);

// Removes whatever is at path and creates the file anew (O_EXCL).
UniqueFd CreateSharedFile(const char* path, int flags, mode_t mode);

// Opens a regular file for reading only when TrustedStat holds for it;
// otherwise an empty owner (errno ENOENT when nothing is there, EPERM when
// what is there does not count).
UniqueFd OpenTrustedFile(const char* path);

// Opens for reading a regular file owned by root that is its only link
// (others may be allowed to write it); otherwise as OpenTrustedFile.
UniqueFd OpenRootFile(const char* path);

// Makes path a directory owned by root that others cannot write: root's own
// directory that others may write is given mode, anything else there is
// removed and the directory made anew with mode. 0 or -1.
int PrepareSharedDir(const char* path, mode_t mode);

}  // namespace orva
