/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Whole-file reading and atomic, durable replacement, the two file primitives under the
// section and key-value files.
#ifndef KAVICORE_FILE_IO_H
#define KAVICORE_FILE_IO_H

#include <kavicore.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <kavicore.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace kavi::core {

struct FileBuffer {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
};

// Opens the regular file `name` (relative to dirFd, or a path with AT_FDCWD) for reading,
// close-on-exec, without following a symbolic link at the last component unless
// followLink, and without blocking on a FIFO. 1 open (*pStat filled), 0 missing, -1 failed
// or not a regular file (error state set with szModule).
int OpenForRead(int dirFd, const char *name, Fd &out, struct stat *pStat, const char *szModule,
                bool followLink = false);
// One read, retried on EINTR: bytes read, 0 at the end, -1 failed (error state set).
ssize_t ReadSome(int fd, char *buf, size_t cb, const char *szModule);

// Reads the regular file `name` (relative to dirFd, or a path with AT_FDCWD) with one
// read into `out`, without following a symbolic link at the last component unless
// followLink (settings files in system directories may be links).
// 1 read, 0 missing (nothing set), -1 failed (error state set with szModule).
int ReadWhole(int dirFd, const char *name, FileBuffer &out, struct stat *pStat,
              const char *szModule, bool followLink = false);

// The directory of a file path, opened for the replacement, and the file's last component.
class DirOf {
  public:
    // -1 when the path has no file name or its directory cannot be opened (error set).
    int Open(const char *szPath, const char *szModule);
    int fd() const { return fd_.get(); }
    const char *base() const { return base_.c_str(); }

  private:
    Fd fd_;
    std::string base_;
};

// Replaces dir/base by `content`: a new file in the same directory written with one
// write, given the owner and mode of `pOld` (or 0644 before umask when there was no
// file), flushed to disk, renamed over the original, and the directory flushed. Any
// failure before the rename leaves the original untouched and removes the new file.
// 0 done, -1 failed (error state set; errno is that of the failed step, and *pReport, when
// given, names the step).
// Without syncDir the directory is not flushed: the replacement is atomic but only durable
// once something flushes the directory later (for a caller whose next step does).
// With exactName the new file is named base + "." + six characters or not at all (a name
// too long for that fails the create step with ENAMETOOLONG), so that leftovers of killed
// writers can be recognised by that name.
int ReplaceFile(const DirOf &dir, std::string_view content, const struct stat *pOld,
                const char *szModule, bool syncDir = true, KAVCReplaceReport *pReport = nullptr,
                bool exactName = false);

}  // namespace kavi::core

#endif  // KAVICORE_FILE_IO_H
