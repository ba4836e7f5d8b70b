/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The copy of a file or directory tree out of a snapshot: data shared by reflink (FICLONE),
// else copied by copy_file_range over the data segments only (SEEK_DATA/SEEK_HOLE), so holes
// stay holes; owner, mode, extended attributes (ACLs are system.posix_acl_* attributes) and
// access and modification times kept; hard links within the copy kept as links, symbolic
// links copied as links, device nodes, FIFOs and sockets made anew.
//
// Invariants: every step goes through descriptors: entries are opened relative to their
// directory's descriptor with O_NOFOLLOW and created with O_EXCL, so nothing is ever written
// through a link, on either side. The destination directory handed in is the caller's
// private one; the copy never leaves it.
#ifndef KAVI_POLICY_RESTORE_COPY_H
#define KAVI_POLICY_RESTORE_COPY_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>

namespace kavi::policy::restore {

struct Counts {
    uint64_t files = 0, dirs = 0, symlinks = 0, special = 0, hardLinks = 0;
    uint64_t bytes = 0;        // of regular files
    uint64_t clonedBytes = 0;  // of those, shared by reflink rather than copied
};

class Copier {
  public:
    // dryRun: only count what would be copied.
    explicit Copier(bool dryRun) : dryRun_(dryRun) {}
    // Copies srcDir/name to dstDir/dstName (which must not exist). false with *why.
    bool Copy(int srcDir, const std::string &name, int dstDir, const std::string &dstName,
              std::string *why);
    const Counts &counts() const { return counts_; }

  private:
    bool Entry(int srcDir, const std::string &name, int dstDir, const std::string &dstName,
               const std::string &rel, std::string *why);
    bool Directory(int srcDir, const std::string &name, const struct stat &st, int dstDir,
                   const std::string &dstName, const std::string &rel, std::string *why);
    bool Regular(int srcDir, const std::string &name, const struct stat &st, int dstDir,
                 const std::string &dstName, std::string *why);
    bool Other(int srcDir, const std::string &name, const struct stat &st, int dstDir,
               const std::string &dstName, std::string *why);
    bool Data(int src, int dst, const struct stat &st, std::string *why);

    bool dryRun_;
    int rootFd_ = -1;  // dstDir of Copy(): hard links are made relative to it
    Counts counts_;
    std::map<std::pair<dev_t, ino_t>, std::string> linked_;  // first copy of a linked inode
};

}  // namespace kavi::policy::restore

#endif  // KAVI_POLICY_RESTORE_COPY_H
