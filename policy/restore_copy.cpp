// SPDX-License-Identifier: LGPL-2.1-or-later
// The copy of a tree out of a snapshot (see restore_copy.h).
#include "restore_copy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <kavicore.hpp>
#include <memory>
#include <string>
#include <vector>

namespace kavi::policy::restore {
namespace {

// 65536 bytes, the Linux limit for both a list of attribute names and a single value, so one fixed
// buffer is enough without asking for the size first.
constexpr size_t kXattrMax = 64 << 10;
constexpr size_t kCopyChunk = 1 << 20;

// Returns false so that a caller can report and leave in one statement. errno must still be that
// of the failed call; Place in restore.cpp also tests it for ENOSPC after a failed Copy.
bool Fail(std::string *why, const std::string &what) {
    *why = what + ": " + strerror(errno);
    return false;
}

// "/proc/self/fd/N/NAME": the entry of a directory descriptor, for the calls that have no
// descriptor-relative form (extended attributes of links and special files). Used with the
// l* calls only, so the last component is never followed.
std::string FdPath(int dirFd, const std::string &name) {
    // With descriptor 7 and name "a" this is "/proc/self/fd/7/a", which stays tied to the open
    // directory even if that is renamed. It needs /proc to be mounted.
    return "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
}

// Copies every extended attribute from the source to the destination: by descriptor when
// both are given (src >= 0), else by the paths of links and special files.
bool Xattrs(int src, int dst, const std::string &srcPath, const std::string &dstPath,
            std::string *why) {
    // Two buffers, because the list of names must stay intact while the values are read one after
    // another.
    std::unique_ptr<char[]> names(new char[kXattrMax]), value(new char[kXattrMax]);
    const ssize_t n = src >= 0 ? flistxattr(src, names.get(), kXattrMax)
                               : llistxattr(srcPath.c_str(), names.get(), kXattrMax);
    // A file system without extended attributes has none to copy, so ENOTSUP is a success.
    if (n < 0) return errno == ENOTSUP || Fail(why, "cannot list extended attributes");
    // The names lie back to back, each ended by a NUL: for "user.a" and "user.bc" n is 15, and at
    // goes 0, 7, 15.
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(strlen(names.get() + at)) + 1) {
        const char *name = names.get() + at;
        const ssize_t v = src >= 0 ? fgetxattr(src, name, value.get(), kXattrMax)
                                   : lgetxattr(srcPath.c_str(), name, value.get(), kXattrMax);
        if (v < 0) return Fail(why, std::string("cannot read extended attribute ") + name);
        const size_t len = static_cast<size_t>(v);
        const int rc = dst >= 0 ? fsetxattr(dst, name, value.get(), len, 0)
                                : lsetxattr(dstPath.c_str(), name, value.get(), len, 0);
        if (rc != 0) return Fail(why, std::string("cannot set extended attribute ") + name);
    }
    return true;
}

// Owner, then mode (a change of owner clears set-id bits), attributes, times last.
bool Attributes(int src, int dst, const struct stat &st, std::string *why) {
    if (fchown(dst, st.st_uid, st.st_gid) != 0) return Fail(why, "cannot set the owner");
    if (fchmod(dst, st.st_mode & 07777) != 0) return Fail(why, "cannot set the mode");
    // After the owner, since a change of owner also drops a file's capabilities, which are stored
    // as an extended attribute.
    if (!Xattrs(src, dst, "", "", why)) return false;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(dst, times) != 0) return Fail(why, "cannot set the times");
    return true;
}

std::vector<std::string> Names(int dirFd) {
    std::vector<std::string> names;
    kavi::core::Dir::at(dirFd).names(&names);
    return names;
}

// Copies n bytes at *off of src to the same offset of dst.
bool Range(int src, int dst, off_t off, off_t n, std::string *why) {
    // buf also records the mode: while it is null the kernel copies, and once allocated the rest
    // of this range goes through pread and pwrite.
    std::unique_ptr<char[]> buf;
    while (n > 0) {
        off_t in = off, out = off;
        // The call advances the offsets it is given, so it gets copies; off and n move only by the
        // count it returns, which may be less than asked.
        ssize_t c = buf ? -1 : copy_file_range(src, &in, dst, &out, static_cast<size_t>(n), 0);
        if (c < 0 && !buf &&
            (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            // Nothing was copied in this pass, so the loop repeats the same offset with the
            // buffer.
            buf.reset(new char[kCopyChunk]);
            continue;
        }
        if (buf) {
            c = pread(src, buf.get(), std::min<off_t>(n, kCopyChunk), off);
            if (c > 0 && pwrite(dst, buf.get(), static_cast<size_t>(c), off) != c) c = -1;
        }
        if (c < 0 && errno == EINTR) continue;
        // Zero means the source ended before the range did. That is no error here, as Data sets
        // the final size afterwards.
        if (c <= 0) return c == 0 ? true : Fail(why, "cannot copy data");
        off += c;
        n -= c;
    }
    return true;
}

}  // namespace

bool Copier::Copy(int srcDir, const std::string &name, int dstDir, const std::string &dstName,
                  std::string *why) {
    // Hard links are made from paths relative to this directory, which is why rel starts as
    // dstName. Neither linked_ nor counts_ is reset here, so use a fresh Copier for each tree, as
    // restore.cpp does.
    rootFd_ = dstDir;
    return Entry(srcDir, name, dstDir, dstName, dstName, why);
}

bool Copier::Entry(int srcDir, const std::string &name, int dstDir, const std::string &dstName,
                   const std::string &rel, std::string *why) {
    struct stat st;
    if (fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(why, "cannot examine " + rel);
    // Directories are left out because their link count can exceed 1 through their subdirectories
    // alone.
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
        // Device and inode together identify the file. If t/a and t/b are one inode, t/a is copied
        // and recorded, then t/b becomes a link to it. A file whose other names lie outside the
        // tree is simply copied.
        auto [it, first] = linked_.try_emplace({st.st_dev, st.st_ino}, rel);
        if (!first) {
            ++counts_.hardLinks;
            if (dryRun_) return true;
            // The recorded path exists by now: had its copy failed, the whole run would have
            // ended. Flag 0 links a symbolic link itself, not what it points to.
            if (linkat(rootFd_, it->second.c_str(), dstDir, dstName.c_str(), 0) != 0)
                return Fail(why, "cannot link " + rel);
            return true;
        }
    }
    if (S_ISDIR(st.st_mode)) return Directory(srcDir, name, st, dstDir, dstName, rel, why);
    if (S_ISREG(st.st_mode)) return Regular(srcDir, name, st, dstDir, dstName, why);
    return Other(srcDir, name, st, dstDir, dstName, why);
}

bool Copier::Directory(int srcDir, const std::string &name, const struct stat &st, int dstDir,
                       const std::string &dstName, const std::string &rel, std::string *why) {
    ++counts_.dirs;
    kavi::core::Fd src(
        openat(srcDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!src) return Fail(why, "cannot open " + rel);
    kavi::core::Fd dst;
    if (!dryRun_) {
        // Fails if the name exists, so a copy never merges into an existing directory. Mode 0700
        // keeps others out until Attributes sets the real owner and mode.
        if (mkdirat(dstDir, dstName.c_str(), 0700) != 0) return Fail(why, "cannot make " + rel);
        dst.reset(openat(dstDir, dstName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dst) return Fail(why, "cannot open " + rel);
    }
    // In a dry run dst holds no descriptor, which is harmless because each method returns before
    // using dstDir. Both descriptors stay open while the children are copied, so every level of
    // depth costs two.
    for (const std::string &child : Names(src.get()))
        if (!Entry(src.get(), child, dst.get(), child, rel + "/" + child, why)) return false;
    // Comes after the children, because creating them changes the directory's modification time.
    return dryRun_ || Attributes(src.get(), dst.get(), st, why);
}

bool Copier::Regular(int srcDir, const std::string &name, const struct stat &st, int dstDir,
                     const std::string &dstName, std::string *why) {
    ++counts_.files;
    // This is the apparent size, holes included, so it can exceed what is written.
    counts_.bytes += static_cast<uint64_t>(st.st_size);
    if (dryRun_) return true;
    kavi::core::Fd src(openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!src) return Fail(why, "cannot open " + name);
    // O_EXCL refuses an existing name, and 0600 keeps the content private until the final owner
    // and mode are set.
    kavi::core::Fd dst(openat(dstDir, dstName.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!dst) return Fail(why, "cannot create " + dstName);
    return Data(src.get(), dst.get(), st, why) && Attributes(src.get(), dst.get(), st, why);
}

// Shares the extents when the file system can, else copies the data segments.
bool Copier::Data(int src, int dst, const struct stat &st, std::string *why) {
    // A clone takes over size and holes too, so nothing remains to be done. Any failure falls
    // through to copying; an empty file skips both and only has its size set.
    if (st.st_size > 0 && ioctl(dst, FICLONE, src) == 0) {
        counts_.clonedBytes += static_cast<uint64_t>(st.st_size);
        return true;
    }
    // Only data is written, so holes stay holes. With 300K in size and data from 100K to 200K, the
    // first pass copies those 100K, the next finds no more data and stops, and ftruncate extends
    // the file to 300K.
    for (off_t off = 0; off < st.st_size;) {
        off_t data = lseek(src, off, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole is left
        if (data < 0) data = off;               // no hole lookup here: copy it all
        off_t hole = lseek(src, data, SEEK_HOLE);
        // Without hole lookup the segment runs to the end of the file, so one pass copies all that
        // is left.
        if (hole < 0) hole = st.st_size;
        if (!Range(src, dst, data, hole - data, why)) return false;
        off = hole;
    }
    if (ftruncate(dst, st.st_size) != 0) return Fail(why, "cannot set the size");
    return true;
}

// Symbolic links, device nodes, FIFOs and sockets.
bool Copier::Other(int srcDir, const std::string &name, const struct stat &st, int dstDir,
                   const std::string &dstName, std::string *why) {
    const bool link = S_ISLNK(st.st_mode);
    ++(link ? counts_.symlinks : counts_.special);
    if (dryRun_) return true;
    if (link) {
        // readlinkat neither ends the text with a NUL nor reports truncation. The spare byte shows
        // it: a target of 3 bytes gets a buffer of 4, and a result of 4 is refused as possibly cut
        // short.
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        const ssize_t n = readlinkat(srcDir, name.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size())
            return Fail(why, "cannot read the link " + name);
        target.resize(static_cast<size_t>(n));
        if (symlinkat(target.c_str(), dstDir, dstName.c_str()) != 0)
            return Fail(why, "cannot make the link " + dstName);
    } else if (mknodat(dstDir, dstName.c_str(), (st.st_mode & S_IFMT) | 0600, st.st_rdev) != 0) {
        return Fail(why, "cannot make " + dstName);
    }
    // Before the mode, as in Attributes, since a change of owner can clear set-id bits.
    if (fchownat(dstDir, dstName.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(why, "cannot set the owner of " + dstName);
    // Our own fresh node in our private directory: not a link, so following is moot.
    if (!link && fchmodat(dstDir, dstName.c_str(), st.st_mode & 07777, 0) != 0)
        return Fail(why, "cannot set the mode of " + dstName);
    // The two -1 select the path-based calls: opening a FIFO or device just to reach its
    // attributes could block or act on the device.
    if (!Xattrs(-1, -1, FdPath(srcDir, name), FdPath(dstDir, dstName), why)) return false;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (utimensat(dstDir, dstName.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(why, "cannot set the times of " + dstName);
    return true;
}

}  // namespace kavi::policy::restore
